"""The one scoped-handle template on real Win32 objects: kernel, registry, GDI, window."""


def test_scoped_handles_close_and_keep_the_last_error(wine):
    r = wine.run(wine.winbed / "varo-probe.exe", ["scoped_handles"], timeout=60)
    lines = r.stdout.replace("\r\n", "\n").splitlines()
    assert r.rc == 0, r
    kinds = [line.split(":")[0] for line in lines]
    assert kinds == ["OK event", "OK registry key", "OK font", "OK brush", "OK memory dc", "OK window"], r
    assert all(line.endswith("last error 10794, closed") for line in lines), r
