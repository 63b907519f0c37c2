"""Rule files for the module's end-to-end tests: the sample rule database
written at build time, and custom rulesets of the tests' own written with
the rulepack program."""
import os
import shutil
import subprocess

RULEPACK = os.environ.get("JV_RULEPACK", "")
RULES_DIR = os.environ.get("JV_RULES_DIR", "")

SAMPLE_DB = os.path.join(RULES_DIR, "quiven.db")
SAMPLE_LOM = os.path.join(RULES_DIR, "rules.lom")


# A custom ruleset of the tests' own: every point analysed, no mode tag.
RULESET = """format 69

LOM {
    GETS {
        NAME_DEF { VEXADET_DISABLED_CONTEXTS { bash [ rce ] } }
    }
    HEADERS {}
    POST {}
    PATHS {}
    ACTION_NAME {}
    ACTION_EXT {}
    URI {}
}
"""


def sample_ruleset_text():
    return RULESET


def ruleset_with_tags(tags):
    """The tests' ruleset with a TAGS line (a text such as
    'jorvane_mode "block"'), or without one for None."""
    if tags is None:
        return RULESET
    return RULESET.replace("LOM {", "LOM {\n    TAGS { %s }" % tags, 1)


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
