"""Prints the oldest and the newest NumPy release this interpreter can install
within the range the given wheel requires on it, separated by a space.

Run by the interpreter under test, with packaging installed."""

import subprocess
import sys
import zipfile
from email.parser import Parser

from packaging.requirements import Requirement
from packaging.specifiers import SpecifierSet
from packaging.version import Version


def required_numpy(wheel: str) -> SpecifierSet:
    with zipfile.ZipFile(wheel) as archive:
        metadata_name = next(name for name in archive.namelist() if name.endswith(".dist-info/METADATA"))
        metadata = Parser().parsestr(archive.read(metadata_name).decode())
    for line in metadata.get_all("Requires-Dist") or []:
        requirement = Requirement(line)
        applies = requirement.marker is None or requirement.marker.evaluate({"extra": ""})
        if requirement.name == "numpy" and applies:
            return requirement.specifier
    sys.exit(f"{wheel} requires no NumPy on Python {sys.version.split()[0]}")


def released_numpy() -> list[Version]:
    # pip lists the releases whose Requires-Python admits this interpreter,
    # from whatever indexes pip is configured with.
    listing = subprocess.run(
        [sys.executable, "-m", "pip", "index", "versions", "numpy", "--only-binary=:all:"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    for line in listing.splitlines():
        label, _, versions = line.partition(":")
        if label == "Available versions":
            return [Version(version) for version in versions.split(",")]
    sys.exit(f"pip lists no NumPy release:\n{listing}")


def main() -> None:
    (wheel,) = sys.argv[1:]
    required = required_numpy(wheel)
    installable = sorted(required.filter(released_numpy()))
    if not installable:
        sys.exit(f"no NumPy release for Python {sys.version.split()[0]} satisfies {required}")
    print(installable[0], installable[-1])


if __name__ == "__main__":
    main()
