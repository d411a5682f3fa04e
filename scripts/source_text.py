"""What the source checks share: our C and C++ files as git knows them, and
their text with comments and literals blanked so that only code is matched."""
import pathlib
import subprocess

SOURCES = ("*.c", "*.cc", "*.cpp", "*.h", "*.hpp", "*.mm")


def tracked_sources(root: pathlib.Path) -> list[str]:
    """The C and C++ files git tracks under `root`, relative to it."""
    return subprocess.run(["git", "-C", str(root), "ls-files", "--", *SOURCES], check=True, capture_output=True,
                          text=True).stdout.split()


def code_only(text: str) -> str:
    """The text with comments and string and character literals blanked out,
    line breaks kept, so positions still count lines."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i):
            delim_end = text.find("(", i + 2)
            delim = text[i + 2:delim_end]
            j = text.find(")" + delim + '"', delim_end)
            j = n if j < 0 else j + len(delim) + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(" " * (min(j + 1, n) - i))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)
