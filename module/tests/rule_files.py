"""Rule files for the module's end-to-end tests: the sample rule pack
written at build time, and variants of its custom ruleset written with the
rulepack program."""
import os
import re
import shutil
import subprocess

RULEPACK = os.environ.get("JV_RULEPACK", "")
RULES_DIR = os.environ.get("JV_RULES_DIR", "")
RULES_SRC = os.environ.get("JV_RULES_SRC", "")

SAMPLE_DB = os.path.join(RULES_DIR, "quiven.db")
SAMPLE_LOM = os.path.join(RULES_DIR, "rules.lom")
TAGS_RE = re.compile(r"^\s*TAGS\s*\{[^}]*\}\s*$", re.M)


def sample_ruleset_text():
    with open(os.path.join(RULES_SRC, "ruleset.txt")) as f:
        return f.read()


def ruleset_with_tags(tags):
    """The sample ruleset's description with its TAGS line replaced by
    tags (a text such as 'jorvane_mode "block"', or None for no TAGS)."""
    text = TAGS_RE.sub("", sample_ruleset_text())
    if tags is not None:
        text = text.replace("LOM {", "LOM {\n    TAGS { %s }" % tags, 1)
    return text


def write_ruleset(path, description):
    src = path + ".txt"
    with open(src, "w") as f:
        f.write(description)
    subprocess.run([RULEPACK, "ruleset", src, path], check=True, capture_output=True)
    os.chmod(path, 0o644)
    return path


def copy_db(path):
    shutil.copyfile(SAMPLE_DB, path)
    os.chmod(path, 0o644)
    return path
