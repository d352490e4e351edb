#!/usr/bin/python3
"""Each record's field names are written once: in the record's field list.

The field lists beside the records (velk-compiler's and velk-sim's headers: a `describe` function
after each record, velk_compiler/fields.hpp) name every field as the schedule file, the graph file, the
renderings and Python show it. Everything else takes the name from the list (field_name(&Record::
member), for_each_field), so a field renamed or added in its list reaches every form.

This check reads the names of every list, then every string literal of the sources of
velk-compiler, velk-io and velk-python (their tests aside: a test spells out what it expects),
and fails at each literal that equals a field name outside a field list, unless it is one of the
uses in ALLOWED or ALLOWED_IN_FILES below, which spell the same word for a reason of their own.

  field_names_written_once.py --source REPO
"""
import argparse
import re
import sys
from pathlib import Path

LIBRARIES = ("velk-compiler", "velk-io", "velk-python")
# The libraries whose headers hold field lists.
LISTS = ("velk-compiler", "velk-sim")
# Where the field lists are: each starts at a line "constexpr auto describe(std::type_identity<"
# and ends at the next line that is "}". Beside them, the names of an enumeration's values
# (`value_names`), which may spell a field's name as a value.
LIST_START = re.compile(r"^constexpr auto describe\(std::type_identity<")
VALUE_NAMES_START = re.compile(r"^constexpr std::array<std::string_view, \d+> value_names\(")
# The names a list gives: a field's (field, derived), its Python name, a map entry's name.
LIST_NAME = re.compile(r'\b(?:field|derived)\("(\w+)"|\.(?:in_python|entries)\("(\w+)"')

# Literals that spell a field's name for another reason, by the code before them on their line.
ALLOWED = [
    (re.compile(r"py::arg(?:_v)?\($"), "a Python function's parameter"),
    (re.compile(r"(?:_argument(?:<[^<>]*>)?|checked_unsigned|index_ranges)\(.*,\s*$"),
     "the parameter an argument check names in its message"),
    (re.compile(r"(?:plural|count_text)\(.*,\s*$"), "a noun a message counts"),
    (re.compile(r"report_progress\(.*$"), "a progress report's stage or unit, the log's own words"),
    (re.compile(r"inline constexpr std::string_view [A-Z_]+_KEY = $"), "the key's one definition (fields.hpp)"),
]

# Literals that spell a field's name for another reason, by file: {(path, literal): why}.
ALLOWED_IN_FILES = {
    ("velk-compiler/src/compile.cpp", "operations"): "a field of the log event \"compiling graph\"",
    ("velk-compiler/src/compile.cpp", "tensors"): "a field of the log event \"compiling graph\"",
    ("velk-compiler/src/compile.cpp", "tiles"): "a field of the log event \"compiling graph\"",
    ("velk-compiler/src/compile.cpp", "phases"): "a field of the log event \"graph compilation completed\"",
    ("velk-compiler/src/compile.cpp", "allocations"): "a field of the log event \"graph compilation completed\"",
    ("velk-compiler/src/lower_exchanges.cpp", "phases"): "a field of the log event \"lowered exchange schedule\"",
    ("velk-compiler/src/lower_exchanges.cpp", "launches"): "a field of the log event \"lowered exchange schedule\"",
    ("velk-compiler/src/tile_program.cpp", "tiles"): "a field of the log event \"lowered per-tile programs\"",
    ("velk-compiler/src/runnable_lowering.cpp", "tensors"):
        "a field of the log event \"compiling graph in the runnable plan\"",
    ("velk-compiler/src/runnable_lowering.cpp", "operations"):
        "a field of the log event \"compiling graph in the runnable plan\"",
    ("velk-compiler/src/runnable_lowering.cpp", "tiles"):
        "a field of the log event \"compiling graph in the runnable plan\"",
    ("velk-compiler/src/runnable_lowering.cpp", "launches"): "a field of the log event \"runnable program built\"",
    ("velk-compiler/src/runnable_lowering.cpp", "rounds"): "a field of the log event \"runnable program built\"",
    ("velk-compiler/include/velk_compiler/operation_kinds.hpp", "shape"):
        "reshape's attribute, named in the operation kinds' table",
    ("velk-compiler/include/velk_compiler/operation_kinds.hpp", "epsilon"):
        "layer_norm's attribute, named in the operation kinds' table",
    ("velk-io/src/files.cpp", "tiles"): "the folder of the tiles' command files",
    ("velk-io/src/npy.cpp", "shape"): "a key of the .npy header, NumPy's format",
    ("velk-python/src/errors.cpp", "kind"): "an attribute of velk's error classes",
    ("velk-python/src/graph_module.cpp", "output"): "a noun of the warning about non-finite values",
    ("velk-python/src/graph_module.cpp", "tensor"): "the method Graph.tensor() and its parameter",
    ("velk-python/src/graph_module.cpp", "operation"): "the method Graph.operation()",
    ("velk-python/src/program_module.cpp", "tiles"): "Program.tiles, the option compile() takes as tiles",
    ("velk-python/src/simulation_module.cpp", "outputs"):
        "the values a runnable program computed, beside the fields of its Simulation",
}


def string_literals(text):
    """The ordinary string literals of C++ source: (line number, code before it on its line,
    contents). Comments, character literals and raw strings (docstrings) are passed over."""
    literals, i, line, line_start = [], 0, 1, 0
    while i < len(text):
        c = text[i]
        if c == "\n":
            line, line_start = line + 1, i + 1
            i += 1
        elif text.startswith("//", i):
            i = text.find("\n", i) if "\n" in text[i:] else len(text)
        elif text.startswith("/*", i):
            end = text.index("*/", i) + 2
            line += text.count("\n", i, end)
            i = end
        elif c == "R" and text.startswith('R"', i) and not (text[i - 1].isalnum() or text[i - 1] == "_"):
            delimiter = text[i + 2:text.index("(", i)]
            end = text.index(")" + delimiter + '"', i) + len(delimiter) + 2
            line += text.count("\n", i, end)
            line_start = text.rfind("\n", 0, end) + 1
            i = end
        elif c == "'":
            i += 4 if text[i + 1] == "\\" else 3
        elif c == '"':
            j = i + 1
            while text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            literals.append((line, text[line_start:i], text[i + 1:j]))
            i = j + 1
        else:
            i += 1
    return literals


def field_lists(source):
    """Every field list's names, and the lines each list and each enumeration's value names take:
    ({name}, {path: {line}})."""
    names, lines = set(), {}
    headers = [path for library in LISTS for path in sorted((source / library / "include").rglob("*.hpp"))]
    for path in headers:
        inside = None
        for number, text in enumerate(path.read_text().splitlines(), 1):
            if inside is None and (LIST_START.match(text) or VALUE_NAMES_START.match(text)):
                inside = "list" if LIST_START.match(text) else "values"
            if inside is not None:
                lines.setdefault(path.relative_to(source).as_posix(), set()).add(number)
                if inside == "list":
                    names |= {a or b for a, b in LIST_NAME.findall(text)}
                inside = None if text == "}" or (inside == "values" and text.endswith("}")) else inside
    return names, lines


def stray_names(source):
    """Each literal that spells a field name where no list and no allowed use explains it."""
    names, list_lines = field_lists(source)
    if len(names) < 20:
        return [f"found only {len(names)} field names in the field lists: is the pattern still right?"]
    found, used = [], set()
    for library in LIBRARIES:
        for path in sorted((source / library).rglob("*")):
            if path.suffix not in (".cpp", ".hpp") or "tests" in path.relative_to(source).parts:
                continue
            relative = path.relative_to(source).as_posix()
            for line, before, literal in string_literals(path.read_text()):
                if literal not in names or line in list_lines.get(relative, ()):
                    continue
                if (relative, literal) in ALLOWED_IN_FILES:
                    used.add((relative, literal))
                    continue
                if any(p.search(before) for p, _ in ALLOWED):
                    continue
                found.append(f"{relative}:{line}: \"{literal}\" is a field's name: take it from the record's "
                             f"field list (velk_compiler::field_name, for_each_field)")
    # An allowance that nothing uses any more would let the name back in unseen.
    found += [f"{path}: \"{literal}\" is allowed ({why}) but no longer written there: drop it from ALLOWED_IN_FILES"
              for (path, literal), why in ALLOWED_IN_FILES.items() if (path, literal) not in used]
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", type=Path, required=True)
    arguments = parser.parse_args()
    found = stray_names(arguments.source)
    for problem in found:
        print(problem)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
