"""The installed extension needs nothing from the system but the C and C++ runtime: TBB and Abseil
come inside the wheel (quarvel.libs/), Arrow and Parquet from the installed pyarrow."""
import os
import re
import subprocess
import sys

import _quarvel

RUNTIME = re.compile(r"^(linux-vdso|ld-linux[-\w]*|lib(c|m|dl|rt|pthread|stdc\+\+|gcc_s))\.so")


def loaded_after_import():
    """Shared objects mapped by importing _quarvel in a fresh interpreter (beyond pyarrow's own)."""
    code = (
        "import pyarrow\n"
        "maps = lambda: {l.split()[-1] for l in open('/proc/self/maps') if '.so' in l}\n"
        "before = maps()\n"
        "import _quarvel\n"
        "print('\\n'.join(sorted(maps() - before)))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return out.stdout.split()


def test_every_library_resolves_inside_the_wheel_or_pyarrow():
    import pyarrow

    site = os.path.dirname(os.path.dirname(os.path.abspath(pyarrow.__file__)))
    allowed = [os.path.join(site, "quarvel.libs"), os.path.join(site, "pyarrow")]
    extension = os.path.abspath(_quarvel.__file__)
    ldd = subprocess.run(["ldd", extension], capture_output=True, text=True, check=True).stdout
    assert "not found" not in ldd, ldd
    resolved = re.findall(r"^\s*(\S+)(?: => (\S+))?", ldd, re.M)
    outside = [
        path or name
        for name, path in resolved
        if not RUNTIME.match(os.path.basename(name)) and not any((path or name).startswith(d) for d in allowed)
    ]
    outside += [
        path
        for path in loaded_after_import()
        if path != extension
        and not RUNTIME.match(os.path.basename(path))
        and not any(path.startswith(d) for d in allowed)
    ]
    assert not outside, f"libraries from outside the wheel and pyarrow: {outside}"
