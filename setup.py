# The Python module spkdrv (python/spkdrv): pure Python on libspkdrv.so.0
# (through ctypes), so it installs with the standard tools and no build step
# of its own, and without a network (no pyproject.toml, so pip builds with the
# setuptools at hand instead of fetching one):
#   pip install .                   (at the top of the source tree)
#   python3 setup.py install --root DESTDIR --install-layout=deb   (packaging)
# The C++ parts are built by CMake (CMakeLists.txt), not by this file. The
# version is the project's one version, read from CMakeLists.txt.
import os
import re

from setuptools import setup


def project_version():
    here = os.path.dirname(os.path.abspath(__file__))
    try:
        with open(os.path.join(here, "CMakeLists.txt")) as f:
            return re.search(r"project\(spkdrv VERSION ([0-9.]+)", f.read()).group(1)
    except (OSError, AttributeError):
        with open(os.path.join(here, "PKG-INFO")) as f:  # an sdist carries it
            return re.search(r"^Version: (.+)$", f.read(), re.M).group(1)


setup(
    name="spkdrv",
    version=project_version(),
    description="The PC-speaker sound driver as a music player: XMID and MIDI songs to samples, on libspkdrv",
    packages=["spkdrv"],
    package_dir={"": "python"},
    python_requires=">=3.9",
    extras_require={"numpy": ["numpy"]},
    license="MIT",
)
