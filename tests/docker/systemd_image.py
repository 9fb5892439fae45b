"""An image with systemd as its init, made offline from Debian's packages
with debootstrap (about a minute) and kept by the daemon for later runs."""

import glob
import os
import re
import shutil
import subprocess
import tempfile

import dockerd

IMAGE = "freeport-test/systemd:1"
PACKAGES = "systemd,systemd-sysv,dbus,python3,iproute2,procps"


def mirror():
    """The Debian mirror that apt here already uses."""
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*")) + ["/etc/apt/sources.list"]:
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            continue
        for uri in re.findall(r"^URIs:\s*(\S+)", text, re.M) + \
                re.findall(r"^deb\s+(?:\[[^]]*\]\s+)?(\S+)", text, re.M):
            if "security" not in uri and uri.rstrip("/").endswith("/debian"):
                return uri
    return "http://deb.debian.org/debian"


def ensure():
    """None once the image is there, else why it cannot be made."""
    if dockerd.docker("image", "inspect", IMAGE, check=False).returncode == 0:
        return None
    debootstrap = shutil.which("debootstrap") or "/usr/sbin/debootstrap"
    if not os.path.exists(debootstrap):
        return "no systemd image: no debootstrap (apt-get install debootstrap)"
    # debootstrap's tree has links a Python removal will not follow: rm does it.
    root = tempfile.mkdtemp(prefix="freeport-systemd-")
    try:
        made = subprocess.run([debootstrap, "--variant=minbase", f"--include={PACKAGES}",
                               "bookworm", root, mirror()],
                              capture_output=True, text=True, timeout=1800)
        if made.returncode != 0:
            return "no systemd image: debootstrap failed:\n" + made.stderr[-2000:]
        tar = subprocess.Popen(["tar", "-C", root, "-c", "."], stdout=subprocess.PIPE)
        subprocess.run([dockerd.DOCKER, "import", "-", IMAGE], stdin=tar.stdout, check=True,
                       capture_output=True, timeout=600)
        tar.stdout.close()
        if tar.wait() != 0:
            return "no systemd image: tar failed"
    finally:
        subprocess.run(["rm", "-rf", "--one-file-system", root], check=False)
    return None
