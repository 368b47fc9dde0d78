"""Earlier releases, named as the project names them: by their tags
(v1.3.0), or, in a clone without tags, by the commit the changelog gives for
each release.  Tests that run an earlier release beside this one build it
from that commit."""

import os
import re
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def release_commit(version):
    """The commit of release VERSION ("1.3.0"), or None where neither a tag
    nor the changelog names it."""
    tagged = subprocess.run(["git", "-C", ROOT, "rev-parse", "-q", "--verify",
                             "v%s^{commit}" % version],
                            capture_output=True, text=True)
    if tagged.returncode == 0:
        return tagged.stdout.strip()
    with open(os.path.join(ROOT, "packaging", "changelog")) as f:
        entry = re.search(r"^session-register \(%s\).*?^ -- " % re.escape(version),
                          f.read(), re.S | re.M)
    if entry is None:
        return None
    named = re.search(r"^  \* Released from commit ([0-9a-f]{40})", entry.group(0), re.M)
    return named.group(1) if named else None
