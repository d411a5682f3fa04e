#!/usr/bin/env python3
"""The source checks of scripts/: the namespace rule on small texts, and the
layout check in throwaway git repositories, where old unformatted code must
pass and new unformatted lines must not."""
import importlib.machinery
import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
SCRIPTS = pathlib.Path(__file__).resolve().parents[2] / "scripts"


def load_script(name: str):
    loader = importlib.machinery.SourceFileLoader(name.replace("-", "_"), str(SCRIPTS / name))
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


class NamespaceRuleTest(unittest.TestCase):
    CASES = [
        # (what, file, text, offences expected)
        ("the folder's namespace", "bridge/src/ops/stat.cpp",
         "namespace tolvo::bridge::ops {\nnamespace {\nint x;\n}  // namespace\n}\n", 0),
        ("a module name one level down", "helper/src/finder/send_to_fm.h",
         "#pragma once\nnamespace tolvo::helper::finder::send_to_fm {\nvoid run();\n}\n", 0),
        ("a nested block inside the folder's", "common/http_client.h",
         "namespace tolvo::common {\nnamespace http {\nclass Pool;\n}\n}\n", 0),
        ("the parent folder's namespace", "helper/src/cli/entry.h",
         "#pragma once\nnamespace tolvo::helper {\nint run_entry();\n}\n", 1),
        ("a second block of another folder", "common/http/header_list.cpp",
         "namespace tolvo::common::http {\n}\nnamespace tolvo::common {\nint check();\n}\n", 1),
        ("a sibling module", "helper/src/finder/workflows.cpp", "namespace tolvo::helper::workflows {\n}\n", 1),
        ("a main without a namespace", "extension/host/main.cpp",
         "namespace {\nint f();\n}\nint main() { return 0; }\n", 0),
        ("a header without one", "bridge/src/sigv4/signer.h", "#pragma once\nint sign();\n", 1),
        ("comments, strings, macros, aliases and using-directives", "helper/src/media/x.cpp",
         "// namespace other {\nconst char* s = \"namespace other {\";\n#define OPEN namespace other {\n"
         "namespace fs = std::filesystem;\nusing namespace std::chrono_literals;\n"
         "namespace tolvo::helper::media {\n}\n", 0),
    ]

    def test_folder_names_the_namespace(self):
        check = load_script("check-namespaces")
        for what, name, text, expected in self.CASES:
            with self.subTest(what):
                self.assertEqual(len(check.offences(name, text)), expected, check.offences(name, text))


UNFORMATTED = "int   old_code( int a ){return a;}\n"
FORMATTED = "int new_code(int a) { return a; }\n"


class LayoutCheckTest(unittest.TestCase):
    """Each case a repository with main and, where it says so, a branch."""

    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="check-format-"))
        (self.dir / "scripts").mkdir()
        shutil.copy(SCRIPTS / "check-format", self.dir / "scripts")
        shutil.copy(SCRIPTS.parent / ".clang-format", self.dir)
        self.git("init", "-q", "-b", "main")
        self.git("config", "user.email", "check@example.invalid")
        self.git("config", "user.name", "check")
        self.write("old.cpp", UNFORMATTED * 3)
        self.commit("old code, laid out by hand")
        self.record_base(self.head())
        self.commit("the base recorded")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def git(self, *args):
        subprocess.run(["git", "-C", str(self.dir), *args], check=True, capture_output=True)

    def write(self, name, text):
        (self.dir / name).write_text(text)

    def commit(self, message):
        self.git("add", "-A")
        self.git("commit", "-q", "-m", message)

    def head(self, where=None):
        return subprocess.run(["git", "-C", str(where or self.dir), "rev-parse", "HEAD"], check=True,
                              capture_output=True, text=True).stdout.strip()

    def record_base(self, commit):
        self.write("scripts/check-format.base", "# the last commit that passed CI\n" + commit + "\n")

    def check(self, where=None, **env):
        inherited = {name: value for name, value in os.environ.items() if name != "TOLVO_FORMAT_BASE"}
        return subprocess.run([sys.executable, str((where or self.dir) / "scripts" / "check-format")],
                              capture_output=True, text=True, env={**inherited, **env})

    def test_a_branch_answers_for_its_own_lines_only(self):
        self.git("checkout", "-q", "-b", "work")
        self.write("old.cpp", UNFORMATTED * 3 + FORMATTED)
        self.commit("a new line, formatted")
        self.assertEqual(self.check().returncode, 0)

        self.write("old.cpp", UNFORMATTED * 2)  # a deletion beside old code
        self.assertEqual(self.check().returncode, 0)

        self.write("old.cpp", UNFORMATTED * 3 + FORMATTED + "int  bad (){}\n")
        result = self.check()
        self.assertEqual(result.returncode, 1)
        self.assertIn("old.cpp", result.stdout)

    def test_new_files_count_whether_committed_or_not(self):
        self.git("checkout", "-q", "-b", "work")
        self.write("untracked.h", "int  bad (){}\n")
        self.assertEqual(self.check().returncode, 1)
        self.commit("the file committed")
        self.assertEqual(self.check().returncode, 1)
        self.write("untracked.h", FORMATTED)
        self.assertEqual(self.check().returncode, 0)

    def test_main_answers_for_every_commit_since_the_recorded_base(self):
        self.write("second.cpp", FORMATTED)
        self.commit("formatted")
        self.assertEqual(self.check().returncode, 0)
        self.write("third.cpp", UNFORMATTED)
        self.commit("not formatted")
        self.assertEqual(self.check().returncode, 1)
        # Landed together with a later, well laid out commit: still found.
        self.write("fourth.cpp", FORMATTED)
        self.commit("formatted again")
        result = self.check()
        self.assertEqual(result.returncode, 1)
        self.assertIn("third.cpp", result.stdout)
        # A base given by hand wins.
        self.assertEqual(self.check(TOLVO_FORMAT_BASE="HEAD").returncode, 0)
        # Once the base moves past it (that commit passed CI), it is old code.
        self.record_base(self.head())
        self.commit("the base moved on")
        self.assertEqual(self.check().returncode, 0)

    def test_a_fresh_clone_checks_a_merged_branch_and_what_came_after_it(self):
        self.git("checkout", "-q", "-b", "work")
        self.write("branch.cpp", UNFORMATTED)
        self.commit("not formatted")
        self.write("branch.h", FORMATTED)
        self.commit("formatted")
        self.git("checkout", "-q", "main")
        self.git("merge", "-q", "--no-ff", "-m", "Merge branch 'work'", "work")
        self.write("after.cpp", FORMATTED)
        self.commit("formatted, after the merge")
        clone = self.dir / "ci"
        subprocess.run(["git", "clone", "-q", str(self.dir), str(clone)], check=True, capture_output=True)
        result = self.check(clone)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("branch.cpp", result.stdout)

    def test_a_base_that_cannot_be_used_is_an_error_not_a_smaller_check(self):
        self.write("new.cpp", FORMATTED)
        self.commit("formatted")
        cases = [
            ("no base file", None, "cannot be read"),
            ("no commit id", "# nothing but a comment\n", "one full commit id"),
            ("a short id", self.head()[:12] + "\n", "one full commit id"),
            ("a commit this clone does not hold", "0123456789abcdef0123456789abcdef01234567\n", "does not hold"),
        ]
        for what, text, complaint in cases:
            with self.subTest(what):
                base = self.dir / "scripts" / "check-format.base"
                base.unlink(missing_ok=True)
                if text is not None:
                    base.write_text(text)
                self.commit(what)
                result = self.check()
                self.assertEqual(result.returncode, 1)
                self.assertIn("check-format.base", result.stderr)
                self.assertIn(complaint, result.stderr)

    def test_a_branch_without_commits_answers_for_its_uncommitted_work(self):
        self.git("checkout", "-q", "-b", "work")
        self.assertEqual(self.check().returncode, 0)
        self.write("old.cpp", UNFORMATTED * 3 + "int  bad (){}\n")
        self.assertEqual(self.check().returncode, 1)

    def test_fix_writes_the_layout(self):
        self.git("checkout", "-q", "-b", "work")
        self.write("old.cpp", UNFORMATTED * 3 + "int  bad (){}\n")
        subprocess.run([sys.executable, str(self.dir / "scripts" / "check-format"), "--fix"], check=True,
                       capture_output=True)
        self.assertEqual((self.dir / "old.cpp").read_text(), UNFORMATTED * 3 + "int bad() {}\n")


if __name__ == "__main__":
    unittest.main()
