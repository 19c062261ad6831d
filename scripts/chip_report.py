#!/usr/bin/env python3
"""The chip build's report: flash and RAM per module, and each thread's worst-case stack.

Inputs are what the chip build leaves behind (cmake/chip.cmake): the module manifest (module,
source folder, archive, object files), GCC's stack-usage (.su) and call-graph (.ci) files beside
each object, and the thread table (targets/r5k/chip_threads.txt).

Sizes come from a measuring link of every module: the firmware's own modules are kept whole (every
global symbol they define is a root), lwIP, Mbed TLS and the toolchain's libraries contribute what
the firmware reaches. Symbols of FreeRTOS and the vendor's SDK stay unresolved: the result is a
measurement, never an image.

A thread's bound is the deepest path of stack frames from its entry over the call graph, plus the
context the core and the kernel save on the thread's stack when it is switched out. A call
through a pointer is taken to reach any function whose address is taken in the caller's module or
in a module the thread table names for that thread; a call back into a function already on the
path (recursion) is counted once and named; calls into the platform (kernel, vendor SDK, C
library) are named and not counted.
"""

import argparse
import collections
import fnmatch
import json
import os
import re
import subprocess
import sys

APPLICATION_FLASH = 2044 * 1024
# Saved on a task's stack when it is switched out on a Cortex-M4F running FreeRTOS: the exception
# frame (8 words), then r4-r11 and the exception return value (9 words) by the kernel's port. A
# task that has used the floating-point unit saves its registers too: the exception frame grows
# to 26 words and the port adds s16-s31 (16 words). An interrupt stacks the same exception frame.
CONTEXT_FRAME_INTEGER = (8 + 9) * 4
CONTEXT_FRAME = (26 + 9 + 16) * 4
WARN_SHARE = 0.75
THIRD_PARTY = {"lwip", "mbedtls"}
CALL_RELOCATIONS = {"R_ARM_THM_CALL", "R_ARM_THM_JUMP24", "R_ARM_CALL", "R_ARM_JUMP24",
                    "R_ARM_THM_JUMP19", "R_ARM_THM_JUMP11", "R_ARM_THM_JUMP8", "R_ARM_PC24",
                    "R_ARM_PLT32", "R_ARM_V4BX", "R_ARM_NONE"}
INDIRECT = "__indirect_call"


class Module:
    def __init__(self, name, folder, archive, objects):
        self.name = name
        self.folder = folder
        self.archive = archive
        self.objects = objects


class Function:
    def __init__(self, key, label, frame, kind, module, obj):
        self.key = key
        self.label = label  # demangled name, as GCC prints it
        self.frame = frame
        self.kind = kind  # static, dynamic, dynamic,bounded
        self.module = module
        self.obj = obj
        self.name = key
        self.callees = set()


def read_manifest(path):
    modules = []
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            name, folder, archive, objects = line.split("\t")
            modules.append(Module(name, folder, archive, [o for o in objects.split(";") if o]))
    return modules


def aux_file(obj, ext):
    base, _ = os.path.splitext(obj)
    return base + ext


NODE_RE = re.compile(r'^node: \{ title: "(?P<title>[^"]+)" label: "(?P<label>(?:[^"\\]|\\.)*)"')
EDGE_RE = re.compile(r'^edge: \{ sourcename: "(?P<src>[^"]+)" targetname: "(?P<dst>[^"]+)"')
FRAME_RE = re.compile(r"\\n(\d+) bytes \(([a-z,]+)\)$")


def short_label(label):
    return label.split("\\n", 1)[0]


class CallGraph:
    def __init__(self):
        self.functions = {}  # key -> Function
        self.external_labels = {}  # name -> label
        self.taken_in = collections.defaultdict(set)  # object -> {key} whose address it takes
        self.taken_by = collections.defaultdict(set)  # function key -> {key} whose address it takes
        self.module_objects = {}  # module -> [object]
        self.local_names = {}  # (obj, symbol) -> key
        self.floating_point = set()  # keys of functions with floating-point instructions

    def load(self, modules, readelf):
        for module in modules:
            self.module_objects[module.name] = module.objects
            for obj in module.objects:
                self._load_ci(module.name, obj)
        for module in modules:
            for obj in module.objects:
                self._load_relocations(module.name, obj, readelf)

    def _load_ci(self, module, obj):
        path = aux_file(obj, ".ci")
        if not os.path.exists(path):
            raise SystemExit(f"chip report: no call graph for {obj} (built without -fcallgraph-info?)")
        edges = []
        with open(path, errors="replace") as f:
            for line in f:
                m = NODE_RE.match(line)
                if m:
                    title, label = m.group("title"), m.group("label")
                    fm = FRAME_RE.search(label)
                    if fm:
                        frame, kind = int(fm.group(1)), fm.group(2)
                        existing = self.functions.get(title)
                        if existing is None:
                            self.functions[title] = Function(title, short_label(label), frame, kind,
                                                             module, obj)
                        elif frame > existing.frame:
                            existing.frame = frame
                        if ":" in title:  # a function local to its file: "path:symbol"
                            self.local_names[(obj, title.rsplit(":", 1)[1])] = title
                    elif title != INDIRECT:
                        self.external_labels.setdefault(title, short_label(label))
                    continue
                m = EDGE_RE.match(line)
                if m:
                    edges.append((m.group("src"), m.group("dst")))
        for src, dst in edges:
            fn = self.functions.get(src)
            if fn is not None:
                fn.callees.add(dst)

    def _load_relocations(self, module, obj, readelf):
        out = subprocess.run([readelf, "-rW", obj], check=True, capture_output=True,
                             text=True).stdout
        section_ok = False
        owner = None
        for line in out.splitlines():
            if line.startswith("Relocation section"):
                name = line.split("'")[1]
                section_ok = not (name.startswith(".rel.debug") or name.startswith(".rel.ARM.ex")
                                  or name.startswith(".rela.debug"))
                owner = None
                if name.startswith(".rel.text."):
                    symbol = name[len(".rel.text."):]
                    owner = self.local_names.get((obj, symbol), symbol)
                continue
            if not section_ok:
                continue
            parts = line.split()
            if len(parts) < 5 or not re.match(r"^[0-9a-f]{8}$", parts[0]):
                continue
            rtype, symbol = parts[2], parts[4]
            if rtype in CALL_RELOCATIONS:
                continue
            key = self.local_names.get((obj, symbol), symbol)
            if key in self.functions:
                self.taken_in[obj].add(key)
                if owner is not None:
                    self.taken_by[owner].add(key)

    def find_floating_point(self, modules, objdump):
        """Functions whose code has a floating-point instruction (every one starts with "v" on
        the Cortex-M4F, and no integer one does); one section per function."""
        objects = [obj for m in modules for obj in m.objects]
        for at in range(0, len(objects), 64):
            out = subprocess.run([objdump, "-d", "--no-show-raw-insn"] + objects[at:at + 64],
                                 check=True, capture_output=True, text=True).stdout
            obj, owner = None, None
            for line in out.splitlines():
                if line.endswith("file format elf32-littlearm"):
                    obj = line.split(":")[0]
                elif line.startswith("Disassembly of section .text."):
                    symbol = line[len("Disassembly of section .text."):].rstrip(":")
                    owner = self.local_names.get((obj, symbol), symbol)
                elif line.startswith("Disassembly of section"):
                    owner = None
                elif owner is not None and line.startswith(" "):
                    parts = line.split("\t")
                    if len(parts) >= 2 and parts[1].startswith("v"):
                        self.floating_point.add(owner)

    def name_functions(self, cxxfilt):
        """Gives every function its short name: the demangled symbol without parameters."""
        keys = list(self.functions)
        symbols = [k.rsplit(":", 1)[-1] for k in keys]
        out = subprocess.run([cxxfilt, "-p"], input="\n".join(symbols), capture_output=True,
                             text=True, check=True).stdout.splitlines()
        for key, symbol, name in zip(keys, symbols, out):
            name = name.replace("(anonymous namespace)::", "")
            # A part or clone GCC split off keeps its suffix: "f.part.0" is not f.
            if "." in symbol and not name.endswith(symbol[symbol.index("."):]):
                name += symbol[symbol.index("."):]
            self.functions[key].name = name

    @property
    def all_taken(self):
        if not hasattr(self, "_all_taken"):
            self._all_taken = set().union(*self.taken_in.values()) if self.taken_in else set()
        return self._all_taken

    def resolve(self, name):
        """Finds a function by its symbol, its C name or its demangled label."""
        if name in self.functions:
            return name
        matches = [k for k, f in self.functions.items() if f.label == name or f.name == name]
        return matches[0] if len(matches) == 1 else None


class ThreadBound:
    def __init__(self):
        self.recursion = set()
        self.dynamic = set()
        self.indirect = set()
        self.platform = set()
        self.visited = set()
        self.context = 0


def bound_thread(graph, chain, callback_modules, rules, excluded, cut=frozenset()):
    """bound_walk with the context a switch saves: the integer registers alone when no function
    the thread can reach uses the floating-point unit."""
    depth, path, notes = bound_walk(graph, chain, callback_modules, rules, excluded, cut,
                                    CONTEXT_FRAME)
    notes.context = CONTEXT_FRAME
    if not notes.visited & graph.floating_point:
        depth, path, notes = bound_walk(graph, chain, callback_modules, rules, excluded, cut,
                                        CONTEXT_FRAME_INTEGER)
        notes.context = CONTEXT_FRAME_INTEGER
    return depth, path, notes


def bound_walk(graph, chain, callback_modules, rules, excluded, cut, context_frame):
    """Returns (bytes, worst path, notes) for a thread entered through `chain`: each element of
    the chain reaches the next through its call through a pointer (a trampoline and its target).

    Any other call through a pointer reaches the functions whose address the caller's own file
    takes (its dispatch tables); at a dispatcher (rules.dispatchers) also the callbacks that the
    thread's modules register (whose address their files take); at a function with fixed targets
    (rules.calls) those targets. A call through a pointer that reaches nothing this way is named
    as unbounded. The calls in `cut` (callee keys, or (caller, callee) pairs) are not followed:
    the bound of the thread when it never makes them."""
    notes = ThreadBound()
    memo = {}
    forced = {chain[i]: chain[i + 1] for i in range(len(chain) - 1)}
    registered = set()
    for m in callback_modules:
        for obj in graph.module_objects.get(m, ()):
            registered |= graph.taken_in.get(obj, set())
    def candidates(fn):
        keys = set(graph.taken_in.get(fn.obj, set()))
        dispatch = rules.dispatch_signatures(fn)
        if dispatch is not None:
            signatures, anywhere = dispatch
            pool = graph.all_taken if anywhere else registered
            # A C function's label has no types: one the thread's modules register may be any of
            # them (lwIP's timers); from anywhere, only typed callbacks are taken.
            accepted = signatures if anywhere else signatures + [None]
            keys |= {k for k in pool
                     if not signatures or parameters(graph.functions[k]) in accepted}
        keys |= rules.calls.get(fn.key, set())
        return keys - excluded

    # A function that takes the address of functions of its own file and calls into that file
    # passes them along (a formatter's output function, say): below it, a call through a pointer
    # in that file reaches those of them it can, not every one the file takes.
    # `context`: the bytes a switch or an interrupt may still save on the stack at this depth;
    # none below a function that runs with interrupts disabled (rules.quiet).
    def walk(key, on_path, passed, context):
        memo_key = (key, passed, context)
        if memo_key in memo:
            return memo[memo_key]
        fn = graph.functions[key]
        notes.visited.add(key)
        if fn.kind == "dynamic":
            notes.dynamic.add(fn.name)
        best, best_path = context, []
        below = 0 if key in rules.quiet else context
        on_path = on_path | {key}
        own = frozenset(graph.taken_by.get(key, set()) & graph.taken_in.get(fn.obj, set()))
        for callee in sorted(fn.callees):
            if callee == INDIRECT:
                if key in forced:
                    targets = [forced[key]]
                else:
                    found = candidates(fn)
                    narrowed = found & passed if passed else set()
                    targets = sorted(narrowed or found)
                    if not targets:
                        notes.indirect.add(fn.name)
            elif callee not in graph.functions:
                notes.platform.add(callee)
                continue
            else:
                targets = [callee]
            for target in targets:
                if target in cut or (key, target) in cut:
                    continue
                if target in on_path:
                    notes.recursion.add(graph.functions[target].name)
                    continue
                same_file = graph.functions[target].obj == fn.obj
                handed = (own or passed) if same_file else frozenset()
                depth, sub = walk(target, on_path, handed, below)
                if depth > best:
                    best, best_path = depth, sub
        result = (fn.frame + best, [(fn.name, fn.frame)] + best_path)
        memo[memo_key] = result
        return result

    depth, path = walk(chain[0], frozenset(), frozenset(), context_frame)
    return depth, path, notes


def parameters(fn):
    """The parameter list of a function as GCC labels it, without spaces: "(void*,size_t)"; None
    for a C function, whose label has no types."""
    label = fn.label
    base = fn.name.split(".")[0].split("::")[-1]
    at = label.find(base + "(")
    if at < 0:
        return None
    start = at + len(base)
    depth = 0
    for i in range(start, len(label)):
        depth += {"(": 1, ")": -1}.get(label[i], 0)
        if depth == 0:
            return label[start:i + 1].replace(" ", "")
    return None


class Rules:
    """How calls through pointers are resolved (the `*` lines of the thread table)."""

    def __init__(self):
        self.dispatchers = []  # (name pattern, [parameter lists of its callbacks] or [], anywhere)
        self.calls = {}
        self.quiet = set()  # functions that disable interrupts for good on entry

    def dispatch_signatures(self, fn):
        """None when `fn` is no dispatcher, else (the parameter lists its callbacks have, empty
        for any; whether they may come from any module rather than the thread's)."""
        found = None
        for pattern, signatures, anywhere in self.dispatchers:
            if fnmatch.fnmatchcase(fn.name, pattern):
                found = ((found or ([], False))[0] + signatures,
                         anywhere or (found is not None and found[1]))
        return found


def read_threads(path, source):
    threads, extra_modules = [], {}
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            fields = line.split()
            where = f"{os.path.relpath(path, source)}:{number}"
            if len(fields) < 3:
                raise SystemExit(f"{where}: expected NAME STACK ENTRY[>ENTRY...] [MODULE...]")
            if fields[1] == "service":
                extra_modules[fields[0]] = fields[3:]
                continue
            if fields[0] == "*" and fields[1] in ("dispatch", "dispatch-any"):
                rest = line.split(fields[1], 1)[1]
                signatures = [re.sub(r"\s+", "", x) for x in re.findall(r"\([^)]*\)", rest)]
                names = re.sub(r"\([^)]*\)", " ", rest).split()
                extra_modules.setdefault("*", []).append((where, fields[1], names + signatures))
                continue
            if fields[0] == "*" and fields[1] == "aside":
                if len(fields) < 4:
                    raise SystemExit(f"{where}: expected *  aside  FUNCTION[>CALLEE]  WHAT IT IS")
                what = line.split(fields[2], 1)[1].strip()
                extra_modules.setdefault("*", []).append((where, "aside", [fields[2], what]))
                continue
            if fields[0] == "*" and fields[1] == "interrupts-off":
                extra_modules.setdefault("*", []).append((where, fields[1], fields[2:]))
                continue
            if fields[0] == "*" and fields[1] == "calls":
                extra_modules.setdefault("*", []).append((where, fields[1], fields[2:]))
                continue
            threads.append({"name": fields[0], "stack": int(fields[1]),
                            "chain": fields[2].split(">"), "modules": fields[3:], "where": where})
    return threads, extra_modules


SERVICE_RE = re.compile(r'\{\s*(\w+),\s*"([^"]+)",\s*"[^"]*",\s*(\d+)\s*\}')


def read_service_threads(source, extra_modules):
    """Every service of the service table runs on a thread of its own."""
    table = os.path.join(source, "lib/firmware_applications_si917/applications.cpp")
    text = open(table).read()
    start = text.find("VANTOR_SERVICES[]")
    end = text.find("};", start)
    return [{"name": name, "stack": int(stack), "chain": ["qoro_thread_body", entry],
             "modules": extra_modules.get(name, []),
             "where": "lib/firmware_applications_si917/applications.cpp"}
            for entry, name, stack in SERVICE_RE.findall(text[start:end])]


COMMAND_RE = re.compile(r'\{\s*(\w+),\s*"([^"]+)",\s*(\d+),\s*\w+\s*\}')


def read_command_threads(source, threads):
    """Every command of the command table runs on a thread of its own stack size."""
    table = os.path.join(source, "applications/services/cli_r5k/cli_commands.cpp")
    if not os.path.exists(table):
        return []
    text = open(table).read()
    start = text.find("VANTOR_CLI_COMMANDS[]")
    end = text.find("};", start)
    result = []
    for callback, name, stack in COMMAND_RE.findall(text[start:end]):
        result.append({"name": f"cmd {name}", "stack": int(stack),
                       "chain": ["qoro_thread_body", "cli_shell_command_thread", callback],
                       "modules": [], "where": "applications/services/cli_r5k/cli_commands.cpp"})
    return result


def declared_stack_mismatches(modules, source, threads):
    """Listed threads whose stack differs from what the creating source passes."""
    texts = {}
    for module in modules:
        if module.name in THIRD_PARTY and module.name != "lwip":
            continue
        for root, _, files in os.walk(os.path.join(source, module.folder)):
            for f in files:
                if f.endswith((".cpp", ".c", ".h")) and not f.endswith("_test.cpp"):
                    path = os.path.join(root, f)
                    texts[os.path.relpath(path, source)] = open(path, errors="replace").read()
    problems = []
    for t in threads:
        call = re.compile(r'qoro_thread_alloc_ex\(\s*"' + re.escape(t["name"]) + r'",\s*(\w+)')
        for where, text in texts.items():
            m = call.search(text)
            if not m:
                continue
            value = m.group(1)
            if not value.isdigit():
                c = re.search(r"\b" + re.escape(value) + r"\s*=\s*(\d+)", text)
                value = c.group(1) if c else None
            if value is not None and int(value) != t["stack"]:
                problems.append(f"{t['where']}: thread {t['name']}: stack {t['stack']}, but "
                                f"{where} creates it with {value}")
    return problems


THREAD_CALL_RE = re.compile(r'qoro_thread_alloc(?:_ex|_service)?\(\s*"([^"]+)"')
THREAD_NAME_RE = re.compile(r'k\w*(?:Thread|Task)\w*Name\w*\s*=\s*"([^"]+)"')


def unlisted_threads(modules, source, listed):
    """Thread names the firmware's sources create that the thread table does not list."""
    names = {}
    for module in modules:
        if module.name in THIRD_PARTY:
            continue
        folder = os.path.join(source, module.folder)
        for root, _, files in os.walk(folder):
            for f in files:
                if not f.endswith((".cpp", ".c")) or f.endswith(("_test.cpp", "_bench.cpp",
                                                                 "_fuzz.cpp")):
                    continue
                text = open(os.path.join(root, f), errors="replace").read()
                for name in THREAD_CALL_RE.findall(text) + THREAD_NAME_RE.findall(text):
                    names.setdefault(name, os.path.relpath(os.path.join(root, f), source))
    return {n: w for n, w in names.items() if n not in listed}


FIRMWARE_FOLDERS = ("lib", "targets", "applications")
NOT_FIRMWARE = ("_test.cpp", "_bench.cpp", "_fuzz.cpp", "_test.c")


def uncompiled_sources(build, source):
    """Firmware sources (C and C++ under lib/, targets/ and applications/, less tests, benchmarks
    and fuzzing targets) that the chip build does not compile."""
    with open(os.path.join(build, "compile_commands.json")) as f:
        compiled = {os.path.realpath(c["file"]) for c in json.load(f)}
    missing = []
    for folder in FIRMWARE_FOLDERS:
        for root, _, files in os.walk(os.path.join(source, folder)):
            for name in files:
                path = os.path.join(root, name)
                if (name.endswith((".cpp", ".c")) and not name.endswith(NOT_FIRMWARE)
                        and os.path.realpath(path) not in compiled):
                    missing.append(os.path.relpath(path, source))
    return sorted(missing)


def thread_hint(name, where, source):
    """", created with STACK and ENTRY" from the creating call, when the source shows them."""
    try:
        text = open(os.path.join(source, where), errors="replace").read()
    except OSError:
        return ""
    m = re.search(r'qoro_thread_alloc(?:_ex|_service)?\(\s*"' + re.escape(name)
                  + r'",\s*(\w+),\s*(\w+)', text)
    return f", created with stack {m.group(1)} and entry {m.group(2)}" if m else ""


def simulation_includes(modules, source):
    """Simulation headers that firmware sources reached (a relative path gets around the include
    folders a module sees): every header under platform/ must be a chip-facing one (include/)."""
    platform = os.path.join(os.path.realpath(source), "platform") + os.sep
    found = []
    for module in modules:
        if module.name in THIRD_PARTY and module.name != "lwip":
            continue
        for obj in module.objects:
            dep = obj + ".d"
            if not os.path.exists(dep):
                continue
            text = open(dep, errors="replace").read().replace("\\\n", " ")
            for path in text.split()[1:]:
                real = os.path.realpath(path)
                if real.startswith(platform) and os.sep + "include" + os.sep not in real:
                    found.append(f"{module.name}: {os.path.relpath(obj, os.getcwd())} includes "
                                 f"{os.path.relpath(real, source)}")
    return sorted(set(found))


# --- Sizes from the measuring link.

def measure(modules, args, build):
    own = [m for m in modules if m.name not in THIRD_PARTY]
    third = [m for m in modules if m.name in THIRD_PARTY]
    nm = args.cxx.replace("g++", "nm")
    roots = set()
    for m in own:
        out = subprocess.run([nm, "-g", "--defined-only", m.archive], capture_output=True,
                             text=True, check=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[1] in "TDRBtdrbVW" and parts[1].isupper():
                roots.add(parts[2])
    keep = os.path.join(build, "chip-keep.ld")
    with open(keep, "w") as f:
        f.write("/* Roots of the measuring link: every global symbol of the firmware's modules. */\n")
        for symbol in sorted(roots):
            f.write(f"EXTERN({symbol})\n")
    elf = os.path.join(build, "chip-measure.elf")
    map_path = os.path.join(build, "chip-measure.map")
    cmd = [args.cxx] + args.cpu_flags.split() + [
        "-nostartfiles", "--specs=nano.specs", "-Wl,--gc-sections", "-Wl,--entry=main",
        "-Wl,--unresolved-symbols=ignore-all", "-Wl,--no-warn-mismatch",
        # Defined by the start files the image links (crtbegin); global objects with destructors
        # refer to it.
        "-Wl,--defsym=__dso_handle=0",
        f"-Wl,-Map={map_path}", "-o", elf, keep, "-Wl,--start-group"]
    cmd += [m.archive for m in own + third]
    cmd += ["-lstdc++", "-lsupc++", "-lm", "-lc_nano", "-lgcc", "-Wl,--end-group"]
    result = subprocess.run(cmd, capture_output=True, text=True)
    if result.returncode != 0:
        sys.stderr.write(result.stderr)
        raise SystemExit("chip report: the measuring link failed")
    return parse_map(map_path, modules)


def classify_output(section):
    if section in (".text",) or section.startswith(".text"):
        return "code"
    if section in (".rodata", ".ARM.exidx", ".ARM.extab", ".init_array", ".fini_array",
                   ".preinit_array", ".init", ".fini", ".eh_frame") or section.startswith(".rodata"):
        return "rodata"
    if section in (".data", ".tdata") or section.startswith(".data"):
        return "data"
    if section in (".bss", ".tbss") or section.startswith(".bss") or section == "COMMON":
        return "bss"
    return None


INPUT_RE = re.compile(r"^\s+(?:(\S+)\s+)?0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")


def owner_of(path, archives):
    m = re.match(r"^(.*\.a)\((.*)\)$", path)
    archive = m.group(1) if m else path
    real = os.path.realpath(archive)
    if real in archives:
        return archives[real]
    base = os.path.basename(archive)
    for lib, name in (("libstdc++", "C++ library"), ("libsupc++", "C++ library"),
                      ("libc_nano", "C library"), ("libc.a", "C library"),
                      ("libm", "C library"), ("libgcc", "compiler runtime")):
        if base.startswith(lib):
            return name
    return "other"


def parse_map(path, modules):
    archives = {os.path.realpath(m.archive): m.name for m in modules}
    sizes = collections.defaultdict(lambda: collections.Counter())
    in_map = False
    output = None
    pending = None
    with open(path) as f:
        for line in f:
            if line.startswith("Linker script and memory map"):
                in_map = True
                continue
            if not in_map:
                continue
            if line and not line[0].isspace():
                output = line.split()[0] if line.split() else None
                continue
            stripped = line.strip()
            if not stripped or output is None:
                continue
            kind = classify_output(output)
            if kind is None:
                continue
            parts = stripped.split()
            if len(parts) == 1 and not parts[0].startswith("0x"):
                pending = parts[0]
                continue
            m = INPUT_RE.match(line)
            if not m:
                pending = None
                continue
            name = m.group(1) or pending
            pending = None
            if name is None or name.startswith("*") or m.group(4).startswith("load address"):
                continue
            size = int(m.group(3), 16)
            where = m.group(4).strip()
            if size == 0 or "(" not in where and not where.endswith((".o", ".obj")):
                continue
            sizes[owner_of(where, archives)][kind] += size
    return sizes


# --- The report.

BOUNDS_FILE = "applications/services/cli_commands_common/chip_stack_bounds.inc"


def write_bounds(thread_rows, build, source):
    """Writes the bounds `top` shows (by thread name; a command's thread has the command's name)
    and returns a note when the tree's copy differs from them."""
    lines = ["// Each thread's worst-case stack in bytes, from the chip build (make chip). Written by\n",
             "// scripts/chip_report.py; `make chip-bounds` refreshes the copy in the tree.\n"]
    for t in thread_rows:
        name = t["thread"][4:] if t["thread"].startswith("cmd ") else t["thread"]
        lines.append(f'{{"{name}", {t["bound"]}}},\n')
    text = "".join(lines)
    with open(os.path.join(build, "chip_stack_bounds.inc"), "w") as f:
        f.write(text)
    tree = os.path.join(source, BOUNDS_FILE)
    current = open(tree).read() if os.path.exists(tree) else ""
    if current != text:
        return (f"The stack bounds `top` shows ({BOUNDS_FILE}) differ from this build's: "
                "`make chip-bounds` refreshes them.")
    return None


def fmt_kb(n):
    return f"{n / 1024:8.1f} KB"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--modules", required=True)
    parser.add_argument("--threads", required=True)
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--cpu-flags", required=True)
    parser.add_argument("--own-modules", default="")
    args = parser.parse_args()

    modules = read_manifest(args.modules)
    readelf = args.cxx.replace("g++", "readelf")
    graph = CallGraph()
    graph.load(modules, readelf)
    graph.name_functions(args.cxx.replace("g++", "c++filt"))
    graph.find_floating_point(modules, args.cxx.replace("g++", "objdump"))

    # Threads: the table, then one per command of the command table.
    listed, extra_modules = read_threads(args.threads, args.source)
    threads = read_service_threads(args.source, extra_modules) + listed
    threads += read_command_threads(args.source, threads)
    errors = declared_stack_mismatches(modules, args.source, listed)
    errors += [f"{m} (a simulation header: firmware sees only the platform's include/ folders)"
               for m in simulation_includes(modules, args.source)]
    entries = set()
    for t in threads:
        keys = []
        for name in t["chain"]:
            key = graph.resolve(name)
            if key is None:
                errors.append(f"{t['where']}: thread {t['name']}: no function {name} in the build")
            keys.append(key)
        t["keys"] = keys
        if keys and keys[-1] is not None:
            entries.add(keys[-1])
    for t in threads:
        for m in t["modules"]:
            if m not in {mod.name for mod in modules}:
                errors.append(f"{t['where']}: thread {t['name']}: no module {m}")
    if errors:
        raise SystemExit("chip report:\n  " + "\n  ".join(errors))
    unlisted = unlisted_threads(modules, args.source, {t["name"] for t in threads})
    uncompiled = uncompiled_sources(args.build, args.source)

    # Trampolines and every thread's entry are never the target of another thread's callbacks.
    excluded = set(entries)
    for t in threads:
        excluded.update(t["keys"])

    rules = Rules()
    asides = []
    for where, kind, names in extra_modules.get("*", []):
        if kind == "aside":
            keys = []
            for n in names[0].split(">"):
                k = graph.resolve(n)
                if k is None:
                    raise SystemExit(f"{where}: no function {n} in the build")
                keys.append(k)
            asides.append((names[0], names[1], keys[0] if len(keys) == 1 else tuple(keys)))
            continue
        if kind == "interrupts-off":
            for n in names:
                k = graph.resolve(n)
                if k is None:
                    raise SystemExit(f"{where}: no function {n} in the build")
                rules.quiet.add(k)
            continue
        if kind in ("dispatch", "dispatch-any"):
            patterns = [n for n in names if not n.startswith("(")]
            signatures = [n for n in names if n.startswith("(")]
            rules.dispatchers.extend((p, signatures, kind == "dispatch-any") for p in patterns)
            continue
        keys = [graph.resolve(n) for n in names]
        for n, k in zip(names, keys):
            if k is None:
                raise SystemExit(f"{where}: no function {n} in the build")
        rules.calls.setdefault(keys[0], set()).update(keys[1:])
    thread_rows = []
    for t in threads:
        entry_module = graph.functions[t["keys"][-1]].module
        modules_of_thread = sorted(set([entry_module] + t["modules"]))
        depth, path, notes = bound_thread(graph, t["keys"], modules_of_thread, rules, excluded)
        total = depth
        share = total / t["stack"]
        # Over 75 %: what the bound is when the thread never makes one of the calls set aside
        # (each on its own), so that a reader sees which path makes it high.
        without = []
        if share > WARN_SHARE:
            groups = {}
            for name, what, key in asides:
                groups.setdefault(what, ([], set()))
                groups[what][0].append(name)
                groups[what][1].add(key)
            for what, (names, keys) in groups.items():
                d, _, _ = bound_thread(graph, t["keys"], modules_of_thread, rules, excluded,
                                       frozenset(keys))
                if d < depth:
                    without.append({"aside": ", ".join(names), "what": what, "bound": d,
                                    "share": round(d / t["stack"], 3)})
            if len(without) > 1:
                d, p, _ = bound_thread(graph, t["keys"], modules_of_thread, rules, excluded,
                                       frozenset(key for _, _, key in asides))
                without.append({"aside": "*", "what": "any of the calls set aside",
                                "bound": d,
                                "share": round(d / t["stack"], 3),
                                "worst_path": [{"function": label, "frame": frame}
                                               for label, frame in p]})
        thread_rows.append({
            "thread": t["name"],
            "stack": t["stack"],
            "bound": total,
            "frames": sum(frame for _, frame in path),
            "context_frame": notes.context,
            "floating_point": notes.context == CONTEXT_FRAME,
            "share": round(share, 3),
            "over_75_percent": share > WARN_SHARE,
            "entry": graph.functions[t["keys"][-1]].name,
            "worst_path": [{"function": label, "frame": frame} for label, frame in path],
            "recursion": sorted(notes.recursion),
            "calls_through_pointers": sorted(notes.indirect),
            "callback_modules": modules_of_thread,
            "dynamic_frames": sorted(notes.dynamic),
            "platform_calls": sorted(graph.external_labels.get(p, p) for p in notes.platform),
            "without": without,
        })

    sizes = measure(modules, args, args.build)
    module_rows = []
    total = collections.Counter()
    order = [m.name for m in modules] + sorted(k for k in sizes if k not in {m.name for m in modules})
    folders = {m.name: m.folder for m in modules}
    for name in order:
        s = sizes.get(name)
        if not s:
            continue
        flash = s["code"] + s["rodata"] + s["data"]
        module_rows.append({"module": name, "folder": folders.get(name, ""), "code": s["code"],
                            "rodata": s["rodata"], "data": s["data"], "bss": s["bss"],
                            "flash": flash})
        total.update(s)
    flash_total = total["code"] + total["rodata"] + total["data"]
    ram_total = total["data"] + total["bss"]

    report = {
        "flash": {"application_flash": APPLICATION_FLASH, "code": total["code"],
                  "rodata": total["rodata"], "data": total["data"], "total": flash_total,
                  "share": round(flash_total / APPLICATION_FLASH, 4)},
        "static_ram": {"data": total["data"], "bss": total["bss"], "total": ram_total},
        "modules": module_rows,
        "threads": thread_rows,
        "unlisted_threads": unlisted,
        "uncompiled_sources": uncompiled,
        "notes": [
            "Sizes: a measuring link with FreeRTOS and the vendor SDK absent (their code is not "
            "counted); the firmware's modules whole, libraries as reached.",
            f"Stack bounds: deepest call path plus the context a switch or an interrupt saves "
            f"({CONTEXT_FRAME} bytes on a thread that can reach floating-point code, marked f, "
            f"else {CONTEXT_FRAME_INTEGER}; none below a function that disables interrupts for "
            "good); calls into the platform (kernel, vendor SDK, C library) are not counted.",
        ],
    }
    with open(os.path.join(args.build, "chip-report.json"), "w") as f:
        json.dump(report, f, indent=2)
    bounds_note = write_bounds(thread_rows, args.build, args.source)
    if bounds_note:
        report["notes"].append(bounds_note)
    text = render(report, args.source)
    with open(os.path.join(args.build, "chip-report.txt"), "w") as f:
        f.write(text)
    sys.stdout.write(text)


def render(report, source):
    out = []
    w = out.append
    w("Chip build report (Cortex-M4F)\n")
    w("\nFlash (code + read-only data + initialised data), by module:\n")
    w(f"  {'module':<24} {'code':>9} {'rodata':>9} {'data':>8} {'bss':>8} {'flash':>9}\n")
    for m in sorted(report["modules"], key=lambda r: -r["flash"]):
        w(f"  {m['module']:<24} {m['code']:>9} {m['rodata']:>9} {m['data']:>8} {m['bss']:>8} "
          f"{m['flash']:>9}\n")
    fl = report["flash"]
    ram = report["static_ram"]
    w(f"  {'total':<24} {fl['code']:>9} {fl['rodata']:>9} {fl['data']:>8} {ram['bss']:>8} "
      f"{fl['total']:>9}\n")
    w(f"\nFlash: {fl['total']} bytes ({fmt_kb(fl['total']).strip()}) of "
      f"{fl['application_flash'] // 1024} KB application flash: {fl['share'] * 100:.1f} %\n")
    w(f"Static RAM: {ram['total']} bytes (data {ram['data']}, bss {ram['bss']})\n")
    w("\nThreads: worst-case stack (deepest call path + saved context) against the declared "
      "stack\n")
    w(f"  {'thread':<26} {'stack':>6} {'bound':>6} {'share':>6}  unbounded\n")
    for t in report["threads"]:
        flags = []
        if t["calls_through_pointers"]:
            flags.append("unresolved calls through pointers in: "
                         + ", ".join(short(n) for n in t["calls_through_pointers"][:3])
                         + (" ..." if len(t["calls_through_pointers"]) > 3 else ""))
        if t["recursion"]:
            flags.append("recursion: " + ", ".join(short(n) for n in t["recursion"][:4])
                         + (" ..." if len(t["recursion"]) > 4 else ""))
        if t["dynamic_frames"]:
            flags.append("dynamic frames: " + ", ".join(short(n) for n in t["dynamic_frames"][:4]))
        mark = " !" if t["over_75_percent"] else "  "
        fp = "f" if t["floating_point"] else " "
        w(f"{mark}{t['thread']:<26} {t['stack']:>6} {t['bound']:>6}{fp}{t['share'] * 100:5.0f}%  "
          f"{'; '.join(flags) if flags else '-'}\n")
    w(f"\n  f = the thread can reach floating-point code: a switch saves {CONTEXT_FRAME} bytes on "
      f"its stack, not {CONTEXT_FRAME_INTEGER}.\n")
    w("  ! = over 75 % of the declared stack. Worst paths:\n")
    for t in report["threads"]:
        if not t["over_75_percent"]:
            continue
        w(f"  {t['thread']}: " + " > ".join(f"{short(p['function'])} ({p['frame']})"
                                            for p in t["worst_path"]) + "\n")
        for x in t["without"]:
            w(f"    without {x['what']} ({x['aside']}): {x['bound']} "
              f"({x['share'] * 100:.0f}%)\n")
    w("\n  A call through a pointer is taken to reach the functions whose address the caller's "
      "file takes,\n  and at the dispatchers of targets/r5k/chip_threads.txt the callbacks the "
      "thread's modules register.\n  chip-report.json names, per thread, the worst path, "
      "recursion and the calls into the platform.\n")
    if report["uncompiled_sources"]:
        w("\nWarning: firmware sources that no module compiles for the chip (declare them in a"
          " firmware_module,\nor name them *_test, *_bench or *_fuzz if they are not firmware):\n")
        for path in report["uncompiled_sources"]:
            w(f"  {path}\n")
    if report["unlisted_threads"]:
        w("\nWarning: threads the sources create that targets/r5k/chip_threads.txt does not list"
          " (no bound\nfor them: give each a line NAME STACK qoro_thread_body>ENTRY [MODULE...]):\n")
        for name, where in sorted(report["unlisted_threads"].items()):
            w(f"  {name} ({where}{thread_hint(name, where, source)})\n")
    for note in report["notes"]:
        w(f"\n{note}")
    w("\n")
    return "".join(out)


def short(name):
    return name


if __name__ == "__main__":
    main()
