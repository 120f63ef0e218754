#!/usr/bin/env python3
"""Makes a package written by wixl the same bytes for the same inputs: wixl takes the package
code at random and the summary's times from the clock.
usage: reproducible_msi.py PACKAGE.msi EPOCH COMMIT INPUT...
       reproducible_msi.py --product-code UPGRADE-CODE VERSION

- the product code (given to wixl, so that no random one is left in the package's string pool):
  derived from the upgrade code and the product version, so one version of the product has one
  product code however often it is built;
- the package code: derived from the commit, the version and the bytes of the INPUTs (the files
  the package carries), so that two packages with different contents never share one, as Windows
  Installer requires;
- the summary's created and last-saved times: EPOCH (the commit's time).
The file dates in the cabinet are the inputs' own, which the caller sets to EPOCH.
Through libmsi (Debian's gir1.2-libmsi-1.0), the library msitools' wixl and msibuild use.
"""
import hashlib
import sys
import uuid

import gi

gi.require_version("Libmsi", "1.0")
from gi.repository import Libmsi  # noqa: E402

# FILETIME counts 100 ns steps from 1601-01-01; the Unix epoch is this many seconds later.
FILETIME_UNIX_OFFSET = 11644473600


def msi_guid(value: uuid.UUID) -> str:
    return "{" + str(value).upper() + "}"


def property_value(db, name: str) -> str:
    query = Libmsi.Query.new(db, f"SELECT `Value` FROM `Property` WHERE `Property` = '{name}'")
    query.execute(None)
    record = query.fetch()
    query.close()
    if record is None:
        raise SystemExit(f"reproducible_msi.py: the package has no {name} property")
    return record.get_string(1)


def product_code(upgrade_code: str, version: str) -> str:
    return msi_guid(uuid.uuid5(uuid.UUID(upgrade_code.strip("{}")), f"ProductCode {version}"))


def main(argv):
    if len(argv) == 4 and argv[1] == "--product-code":
        print(product_code(argv[2], argv[3]))
        return
    if len(argv) < 5:
        raise SystemExit(__doc__)
    path, epoch, commit, inputs = argv[1], int(argv[2]), argv[3], argv[4:]
    db = Libmsi.Database.new(path, Libmsi.DbFlags.TRANSACT, None)
    upgrade_code = uuid.UUID(property_value(db, "UpgradeCode").strip("{}"))
    version = property_value(db, "ProductVersion")
    if property_value(db, "ProductCode") != product_code(str(upgrade_code), version):
        raise SystemExit("reproducible_msi.py: the package's product code is not the one derived from its upgrade code "
                         "and version")
    content = hashlib.sha256()
    for name in inputs:
        with open(name, "rb") as f:
            content.update(hashlib.sha256(f.read()).digest())
    package_code = msi_guid(uuid.uuid5(upgrade_code, f"PackageCode {version} {commit} {content.hexdigest()}"))

    summary = Libmsi.SummaryInfo.new(db, 4)
    summary.set_string(Libmsi.Property.UUID, package_code)
    filetime = (epoch + FILETIME_UNIX_OFFSET) * 10_000_000
    summary.set_filetime(Libmsi.Property.CREATED_TM, filetime)
    summary.set_filetime(Libmsi.Property.LASTSAVED_TM, filetime)
    summary.persist()
    db.commit()
    print(f"reproducible_msi.py: package code {package_code}", file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv)
