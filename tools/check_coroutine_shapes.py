#!/usr/bin/env python3
"""Finds the coroutine shapes g++ 12 miscompiles (see docs/conventions.md) in C++ sources.

Usage: check_coroutine_shapes.py PATH...   (files or directories; .cpp and .hpp files are read)
Prints one line per finding, "file:line: shape", and exits with status 1 when there is any.
"""
import os
import re
import sys

LAMBDA_IN_AWAIT = "capturing lambda built inside a co_await expression"
TWO_AWAITS_IN_CONDITIONAL = "two co_awaits in one ?: expression"
RANGE_FOR_OVER_AWAIT = "range-for directly over a co_await result"
RETURN_IN_GUARDED_LOOP = "co_return or return inside a lock's or guard's scope in a loop"

GUARD_DECL = re.compile(
    r"\b(?:std::)?(?:lock_guard|unique_lock|scoped_lock|shared_lock)\b|"
    r"\bauto\s+\w*(?:guard|lock|permit)\w*\s*=\s*co_await\b")
LOOP_HEAD = re.compile(r"\b(?:for|while)\s*\(|\bdo\s*\{")
LAMBDA_INTRO = re.compile(r"[(,=]\s*\[([^\[\]]*)\]\s*(?:\([^()]*\))?\s*(?:mutable\s*)?(?:->\s*[^{;]*)?\{")
LAMBDA_BODY_END = re.compile(
    r"\[[^\[\];{}]*\]\s*(?:\([^()]*(?:\([^()]*\)[^()]*)*\))?\s*(?:mutable\s*)?(?:->\s*[^{;()]*(?:\([^()]*\))?[^{;()]*)?\{$")
RANGE_FOR = re.compile(r"\bfor\s*\([^;]*?[^:]:(?!:)\s*co_await\b")


def strip(text):
    """Comments and the contents of string and character literals blanked, line breaks kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i):
            m = re.match(r'R"([^(]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i) if m else -1
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (j - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def statements(code):
    """(offset, text) of each statement-like stretch between ; { and } at any depth."""
    start = 0
    for m in re.finditer(r"[;{}]", code):
        yield start, code[start:m.end()]
        start = m.end()


def line_of(code, offset):
    return code.count("\n", 0, offset) + 1


def check_expressions(code):
    findings = []
    # Whole co_await expressions: from each co_await to the end of its statement (lambdas included).
    for m in re.finditer(r"\bco_await\b", code):
        depth, j = 0, m.end()
        while j < len(code):
            ch = code[j]
            if ch in "([{":
                depth += 1
            elif ch in ")]}":
                if depth == 0:
                    break
                depth -= 1
            elif ch == ";" and depth == 0:
                break
            j += 1
        expression = code[m.start():j]
        for lam in LAMBDA_INTRO.finditer(expression):
            if lam.group(1).strip():
                findings.append((line_of(code, m.start()), LAMBDA_IN_AWAIT))
                break
    for offset, text in statements(code):
        if text.count("co_await") >= 2 and re.search(r"\?[^:?]*:(?!:)", text.replace("::", "  ")):
            findings.append((line_of(code, offset + len(text) - len(text.lstrip())), TWO_AWAITS_IN_CONDITIONAL))
    for m in RANGE_FOR.finditer(code):
        findings.append((line_of(code, m.start()), RANGE_FOR_OVER_AWAIT))
    return findings


def check_guarded_returns(code):
    """A return inside a loop, from within a block that declared a guard (also inside the loop)."""
    findings = []
    # Each open brace: whether it opens a loop body, and whether a guard was declared in it.
    stack = []
    pending_loop = False
    i, n = 0, len(code)
    while i < n:
        if LOOP_HEAD.match(code, i) and (i == 0 or not (code[i - 1].isalnum() or code[i - 1] == "_")):
            pending_loop = True
        c = code[i]
        if c == "{":
            # A lambda's body is a function of its own: its returns leave the lambda, not the loop.
            lambda_body = LAMBDA_BODY_END.search(code[max(0, i - 300):i + 1]) is not None
            stack.append({"loop": pending_loop and not lambda_body, "guard": False, "function": lambda_body})
            pending_loop = False
        elif c == "}":
            if stack:
                stack.pop()
        elif c == ";":
            # A loop whose body is one statement ends here.
            pending_loop = False
        if stack:
            m = GUARD_DECL.match(code, i)
            if m and (i == 0 or not (code[i - 1].isalnum() or code[i - 1] == "_")):
                stack[-1]["guard"] = True
            r = re.match(r"\b(co_return|return)\b", code[i:])
            if r and (i == 0 or not (code[i - 1].isalnum() or code[i - 1] == "_")):
                # The innermost function-like scope is not known; look for a guard in a block that lies inside a loop.
                inside_loop = False
                innermost_function = max((k for k, f in enumerate(stack) if f["function"]), default=-1)
                for frame in stack[innermost_function + 1:]:
                    if frame["loop"]:
                        inside_loop = True
                    elif frame["guard"] and inside_loop:
                        findings.append((line_of(code, i), RETURN_IN_GUARDED_LOOP))
                        break
                    if frame["guard"] and frame["loop"]:
                        findings.append((line_of(code, i), RETURN_IN_GUARDED_LOOP))
                        break
        i += 1
    return findings


def check_file(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        code = strip(f.read())
    if "co_await" not in code and "co_return" not in code:
        return []
    findings = check_expressions(code)
    if "co_return" in code or "co_await" in code:
        findings += check_guarded_returns(code)
    return sorted(set(findings))


def sources(paths):
    for path in paths:
        if os.path.isdir(path):
            for root, dirs, files in os.walk(path):
                dirs[:] = sorted(d for d in dirs if d not in ("build", "node_modules", "coroutine_shapes"))
                for name in sorted(files):
                    if name.endswith((".cpp", ".hpp")):
                        yield os.path.join(root, name)
        else:
            yield path


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    count = 0
    for path in sources(argv[1:]):
        for line, shape in check_file(path):
            print(f"{path}:{line}: {shape}")
            count += 1
    return 1 if count else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
