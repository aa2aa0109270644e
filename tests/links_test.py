"""Every relative link in the project's Markdown files resolves: the file it
names exists, and a #part of a Markdown file names one of its headings.

    SA110_SOURCE=DIR python3 -m pytest links_test.py
"""
import os
import re
import subprocess

import pytest

SOURCE = os.path.abspath(os.environ.get("SA110_SOURCE",
                                        os.path.join(os.path.dirname(__file__), "..")))
FIXTURES = os.path.join("tests", "fixtures")
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")


def markdown_files():
    """The tracked Markdown files, the recorded faulty ones left out."""
    listed = subprocess.run(["git", "-C", SOURCE, "ls-files", "*.md"], capture_output=True,
                            text=True).stdout.split()
    return sorted(f for f in listed if not f.startswith(FIXTURES))


def anchors(path):
    """The #parts a Markdown file's headings give, as GitHub makes them."""
    slugs = set()
    for line in open(path):
        m = re.match(r"^#+\s+(.*?)\s*$", line)
        if m:
            text = re.sub(r"[^\w\- ]", "", m.group(1).lower().replace("`", ""))
            slugs.add(text.replace(" ", "-"))
    return slugs


def broken_links(path):
    """Each relative link of the file that does not resolve, as written."""
    broken = []
    for target in LINK.findall(open(path).read()):
        if re.match(r"^[a-z]+:", target):
            continue  # another site's: not this tree's to check
        name, _, part = target.partition("#")
        where = os.path.normpath(os.path.join(os.path.dirname(path), name)) if name else path
        if not os.path.exists(where):
            broken.append(target)
        elif part and where.endswith(".md") and part not in anchors(where):
            broken.append(target)
    return broken


def test_the_judge_finds_each_kind_of_broken_link():
    path = os.path.join(SOURCE, FIXTURES, "links", "broken.md")
    assert broken_links(path) == ["../no-such-notes.md", "../../../README.md#no-such-part",
                                  "figure.svg"]


@pytest.mark.parametrize("name", markdown_files())
def test_every_relative_link_resolves(name):
    assert broken_links(os.path.join(SOURCE, name)) == []


def test_the_readme_installs_what_the_scripts_build_the_ground_tool_with():
    """The README's install line for the ground tool is the list ./simulate
    and ./run_tests.sh install (tools/ground_packages.sh): a newcomer who
    follows it can build what the scripts build."""
    listed = open(os.path.join(SOURCE, "tools", "ground_packages.sh")).read()
    wanted = re.search(r'^GROUND_PACKAGES="([^"]*)"$', listed, re.M).group(1).split()
    readme = open(os.path.join(SOURCE, "README.md")).read()
    line = re.search(r"^\s+sudo apt-get install (.*?)\s+# the ground tool$", readme, re.M)
    assert line is not None
    assert line.group(1).split() == wanted
