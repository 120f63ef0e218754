"""The installer exe as Windows Explorer, the loader and UAC see it: a version resource with the
product's version from CMakeLists.txt and an application manifest (asInvoker, Windows 10/11,
per-monitor DPI awareness v2, long paths, common controls v6). That it still starts and behaves
under Wine with the manifest applied is what the rest of the suite shows."""

from __future__ import annotations

import re
import xml.etree.ElementTree as ET
from pathlib import Path

import pefile
import pytest

REPO = Path(__file__).resolve().parents[2]
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"
WIN10 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
RT_MANIFEST = 24


def project_version() -> str:
    text = (REPO / "CMakeLists.txt").read_text()
    return re.search(r"project\(varo_installer VERSION (\d+\.\d+\.\d+)", text).group(1)


@pytest.fixture
def pe(installer):
    p = pefile.PE(str(installer))
    yield p
    p.close()


def test_version_resource_names_the_product_and_its_version(pe):
    version = project_version()
    strings = {}
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    assert strings["CompanyName"] == "Varo"
    assert strings["ProductName"] == "Varo"
    assert strings["FileDescription"] == "Varo Installer"
    assert strings["OriginalFilename"] == "varo-installer.exe"
    assert strings["FileVersion"] == strings["ProductVersion"] == version
    fixed = pe.VS_FIXEDFILEINFO[0]
    numbers = [fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF, fixed.FileVersionLS >> 16,
               fixed.FileVersionLS & 0xFFFF]
    assert numbers == [int(n) for n in version.split(".")] + [0]


def manifest_of(pe) -> ET.Element:
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if kind.id == RT_MANIFEST:
            (entry,) = kind.directory.entries
            assert entry.id == 1  # CREATEPROCESS_MANIFEST_RESOURCE_ID: the loader's own
            lang = entry.directory.entries[0].data.struct
            return ET.fromstring(pe.get_data(lang.OffsetToData, lang.Size))
    raise AssertionError("no RT_MANIFEST resource")


def test_manifest_asks_for_no_elevation_and_declares_what_windows_reads(pe):
    root = manifest_of(pe)
    level = root.find(f"{ASM_V3}trustInfo/{ASM_V3}security/{ASM_V3}requestedPrivileges/{ASM_V3}requestedExecutionLevel")
    assert level.get("level") == "asInvoker" and level.get("uiAccess") == "false"
    assert [os.get("Id") for os in root.iter(f"{COMPAT}supportedOS")] == [WIN10]
    settings = {el.tag.split("}")[1]: el.text for el in root.find(f"{ASM_V3}application/{ASM_V3}windowsSettings")}
    assert settings["dpiAwareness"].split(",")[0].strip() == "PerMonitorV2"
    assert settings["dpiAware"] == "true/pm"
    assert settings["longPathAware"] == "true"
    dep = root.find(f"{ASM_V1}dependency/{ASM_V1}dependentAssembly/{ASM_V1}assemblyIdentity")
    assert (dep.get("name"), dep.get("version"), dep.get("publicKeyToken")) == (
        "Microsoft.Windows.Common-Controls", "6.0.0.0", "6595b64144ccf1df")
    assert root.find(f"{ASM_V1}assemblyIdentity").get("version") == project_version() + ".0"
