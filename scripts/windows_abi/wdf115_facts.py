#!/usr/bin/env python3
"""Regenerates scripts/windows_abi/wdf115_facts.txt from a copy of the framework's published sources.

The facts are what platform/wdf.h must agree with, for 32-bit Windows (i686): the function table's indices and
length, the sizes, field offsets and field types of the records the driver uses, enumerator and constant values,
and the return and parameter types of each service the driver calls and of each callback type it hands over.
scripts/windows_abi/wdf_compare.sh holds platform/ against them.

Where they come from: the repository microsoft/Windows-Driver-Frameworks (MIT licence), its headers for 1.15
(src/publicinc/wdf/kmdf/1.15/) and its loader's bind records (src/framework/shared/inc/private/common/fxldr.h,
with the version number types of src/framework/shared/inc/private/um/fxldrum.h).
- Values (indices, sizes, offsets, array lengths, enumerators) are what i686-w64-mingw32-gcc computes when it
  compiles those headers as C, over mingw-w64's DDK headers (Debian's mingw-w64-i686-dev).
- Field, parameter and return types are the headers' own spellings, read from their text with the source
  annotations and parameter names taken off.

Usage: scripts/windows_abi/wdf115_facts.py REPOSITORY_CHECKOUT [OUTPUT]   (default: print to standard output)
REPOSITORY_CHECKOUT is a checkout (or an extracted archive) of microsoft/Windows-Driver-Frameworks.
Needs python3 and i686-w64-mingw32-gcc.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

HEADERS = "src/publicinc/wdf/kmdf/1.15"
FXLDR = "src/framework/shared/inc/private/common/fxldr.h"
DDK = "/usr/share/mingw-w64/include/ddk"

# The records the driver fills or reads, with the header each is in.
RECORDS = [
    ("WDF_OBJECT_CONTEXT_TYPE_INFO", "wdfobject.h"),
    ("WDF_OBJECT_ATTRIBUTES", "wdfobject.h"),
    ("WDF_REQUEST_SEND_OPTIONS", "wdfrequest.h"),
    ("WDFMEMORY_OFFSET", "wdfmemory.h"),
    ("WDF_MEMORY_DESCRIPTOR", "wdfmemory.h"),
    ("WDF_IO_TARGET_OPEN_PARAMS", "wdfiotarget.h"),
    ("WDF_DRIVER_CONFIG", "wdfdriver.h"),
    ("WDF_DRIVER_GLOBALS", "wdfglobals.h"),
    ("WDF_VERSION", "fxldr.h"),
    ("WDF_BIND_INFO", "fxldr.h"),
]

# The services the driver calls through the table (each at its index).
FUNCTIONS = [
    ("WdfDeviceGetIoTarget", "wdfdevice.h"),
    ("WdfDeviceCreate", "wdfdevice.h"),
    ("WdfDriverCreate", "wdfdriver.h"),
    ("WdfDriverGetRegistryPath", "wdfdriver.h"),
    ("WdfIoTargetCreate", "wdfiotarget.h"),
    ("WdfIoTargetOpen", "wdfiotarget.h"),
    ("WdfIoTargetSendWriteSynchronously", "wdfiotarget.h"),
    ("WdfIoTargetSendIoctlSynchronously", "wdfiotarget.h"),
    ("WdfObjectDelete", "wdfobject.h"),
    ("WdfRequestCreate", "wdfrequest.h"),
    ("WdfCmResourceListGetCount", "wdfresource.h"),
    ("WdfCmResourceListGetDescriptor", "wdfresource.h"),
    ("WdfWaitLockCreate", "wdfsync.h"),
    ("WdfWaitLockAcquire", "wdfsync.h"),
    ("WdfWaitLockRelease", "wdfsync.h"),
]

# The routine types the driver's records carry.
CALLBACKS = [
    ("PFN_WDF_OBJECT_CONTEXT_CLEANUP", "wdfobject.h"),
    ("PFN_WDF_OBJECT_CONTEXT_DESTROY", "wdfobject.h"),
    ("PFN_GET_UNIQUE_CONTEXT_TYPE", "wdfobject.h"),
    ("PFN_WDF_DRIVER_DEVICE_ADD", "wdfdriver.h"),
    ("PFN_WDF_DRIVER_UNLOAD", "wdfdriver.h"),
    ("PFN_WDF_IO_TARGET_QUERY_REMOVE", "wdfiotarget.h"),
    ("PFN_WDF_IO_TARGET_REMOVE_CANCELED", "wdfiotarget.h"),
    ("PFN_WDF_IO_TARGET_REMOVE_COMPLETE", "wdfiotarget.h"),
]

# Enumerators and constants the driver or the platform uses.
VALUES = [
    ("WdfExecutionLevelInvalid", "wdfobject.h"),
    ("WdfExecutionLevelInheritFromParent", "wdfobject.h"),
    ("WdfExecutionLevelPassive", "wdfobject.h"),
    ("WdfExecutionLevelDispatch", "wdfobject.h"),
    ("WdfSynchronizationScopeInvalid", "wdfobject.h"),
    ("WdfSynchronizationScopeInheritFromParent", "wdfobject.h"),
    ("WdfSynchronizationScopeDevice", "wdfobject.h"),
    ("WdfSynchronizationScopeQueue", "wdfobject.h"),
    ("WdfSynchronizationScopeNone", "wdfobject.h"),
    ("WDF_REQUEST_SEND_OPTION_TIMEOUT", "wdfrequest.h"),
    ("WdfMemoryDescriptorTypeInvalid", "wdfmemory.h"),
    ("WdfMemoryDescriptorTypeBuffer", "wdfmemory.h"),
    ("WdfMemoryDescriptorTypeMdl", "wdfmemory.h"),
    ("WdfMemoryDescriptorTypeHandle", "wdfmemory.h"),
    ("WdfIoTargetOpenUndefined", "wdfiotarget.h"),
    ("WdfIoTargetOpenUseExistingDevice", "wdfiotarget.h"),
    ("WdfIoTargetOpenByName", "wdfiotarget.h"),
    ("WdfIoTargetOpenReopen", "wdfiotarget.h"),
    ("WdfIoTargetOpenLocalTargetByFile", "wdfiotarget.h"),
    ("WdfDriverInitNonPnpDriver", "wdfdriver.h"),
    ("WdfDriverInitNoDispatchOverride", "wdfdriver.h"),
]

# Source annotations (SAL and the driver annotations), with their arguments.
ANNOTATION = re.compile(r"\b(?:_[A-Za-z0-9_]*_|__drv_[A-Za-z0-9_]+|__field_[a-z]+|__in|__out|__inout)(?![A-Za-z0-9_])"
                        r"(?:\s*\((?:[^()]|\([^()]*\))*\))?")


def fail(message):
    sys.exit(f"wdf115_facts: {message}")


def prepare_headers(checkout, work):
    """A copy of the 1.15 headers that compiles as C with mingw-w64: the include names as the headers spell
    them (they were written for a file system that ignores case), and the one forward-declared enumeration that
    C does not allow as a parameter type before its definition given as int (it holds no fact of ours)."""
    source = os.path.join(checkout, HEADERS)
    if not os.path.isdir(source):
        fail(f"{source} does not exist: give a checkout of microsoft/Windows-Driver-Frameworks")
    include = os.path.join(work, "include")
    os.makedirs(include)
    for name in os.listdir(source):
        shutil.copy(os.path.join(source, name), include)
    spelled = set()
    for name in os.listdir(include):
        with open(os.path.join(include, name), encoding="utf-8", errors="replace") as f:
            spelled.update(re.findall(r'#include\s+"([^"]+)"', f.read()))
    for name in spelled:
        if not os.path.exists(os.path.join(include, name)) and os.path.exists(os.path.join(include, name.lower())):
            shutil.copy(os.path.join(include, name.lower()), os.path.join(include, name))
    device = os.path.join(include, "wdfdevice.h")
    with open(device, encoding="utf-8") as f:
        text = f.read()
    with open(device, "w", encoding="utf-8") as f:
        f.write(re.sub(r"^(\s*)WDF_REQUEST_TYPE(\s+RequestType)", r"\1int\2", text, flags=re.M))
    return include


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def clean(text):
    # Annotations nest deeper than the pattern reaches: each pass takes the inner ones, until none is left.
    while True:
        stripped = re.sub(r"\(\s*\)", " ", ANNOTATION.sub(" ", text))
        if stripped == text:
            break
        text = stripped
    text = re.sub(r"\bWDFAPI\b", " ", text)
    text = re.sub(r"\s+", " ", text).strip()
    return re.sub(r"\s*\*\s*", "*", text)


def fxldr_records(checkout):
    """WDF_VERSION and WDF_BIND_INFO from fxldr.h, the kernel branch of each #ifndef __FXLDRUM_H__."""
    path = os.path.join(checkout, FXLDR)
    if not os.path.isfile(path):
        fail(f"{path} does not exist")
    text = read_text(path)
    blocks = []
    for record in ("WDF_VERSION", "WDF_BIND_INFO"):
        match = re.search(r"typedef struct _%s \{.*?\} %s\b[^;]*;" % (record, record), text, flags=re.S)
        if not match:
            fail(f"{FXLDR} has no record {record}")
        block = re.sub(r"#ifndef __FXLDRUM_H__\s*(.*?)#else.*?#endif", r"\1", match.group(0), flags=re.S)
        blocks.append(ANNOTATION.sub(" ", block))
    return "\n".join(blocks)


def record_fields(text, record):
    """The fields of a record as (path, type, is_array), nested unions and structures as dotted paths."""
    match = re.search(r"typedef struct _%s \{(.*?)\n\} %s\b" % (record, record), text, flags=re.S)
    if not match:
        fail(f"no record {record}")
    body = ANNOTATION.sub(" ", match.group(1))
    fields = []
    tokens = re.findall(r"\}[^;{}]*;|[^;{}]*[;{]", body)
    depth_names = []

    def block_name(index):
        depth = 0
        for later in tokens[index + 1:]:
            later = later.strip()
            if later.endswith("{"):
                depth += 1
            elif later.startswith("}"):
                if depth == 0:
                    return later[1:].rstrip(";").strip()
                depth -= 1
        fail(f"{record}: an unclosed block")

    for index, statement in enumerate(tokens):
        statement = statement.strip()
        if statement.endswith("{"):
            depth_names.append(block_name(index))
        elif statement.startswith("}"):
            depth_names.pop()
        elif statement.endswith(";") and statement != ";":
            declaration = clean(statement[:-1])
            array = re.match(r"^(.*\S)\s*\b([A-Za-z_]\w*)\s*\[[^\]]+\]$", declaration)
            if array:
                field_type, name, is_array = array.group(1), array.group(2), True
            else:
                plain = re.match(r"^(.*[\s*])([A-Za-z_]\w*)$", declaration)
                if not plain:
                    fail(f"{record}: cannot read the field \"{declaration}\"")
                field_type, name, is_array = plain.group(1).strip(), plain.group(2), False
            fields.append((".".join(depth_names + [name]), field_type, is_array))
    return fields


def parameters(text):
    text = clean(text)
    if text in ("", "VOID", "void"):
        return []
    result = []
    for parameter in text.split(","):
        parameter = parameter.strip()
        match = re.match(r"^(.*[\s*])([A-Za-z_]\w*)$", parameter)
        result.append((match.group(1) if match else parameter).strip())
    return result


def signature(all_text, name, routine):
    """Convention, return type and parameter types of a table entry's PFN type or of a callback type. A routine
    without a convention of its own has the kit's default for 32-bit drivers, stdcall (it compiles them /Gz)."""
    if routine:
        match = re.search(r"typedef\s+(\w+)\s*\*\s*%s\s*;" % name, all_text)
        if match:
            body = re.search(r"typedef([^;]*?)\b%s\s*\(([^;]*?)\)\s*;" % match.group(1), all_text, flags=re.S)
            if not body:
                fail(f"no routine type {match.group(1)} for {name}")
            convention = "cdecl" if "__cdecl" in body.group(1) else "stdcall"
            return convention, clean(body.group(1).replace("__cdecl", " ")), parameters(body.group(2))
    pfn = name if routine else "PFN_" + name.upper()
    match = re.search(r"typedef([^;]*?)\(\s*(__cdecl\s*)?\*\s*%s\s*\)\s*\(([^;]*?)\)\s*;" % pfn, all_text, flags=re.S)
    if not match:
        fail(f"no function type {pfn}")
    convention = "cdecl" if match.group(2) else "stdcall"
    return convention, clean(match.group(1)), parameters(match.group(3))


def compile_values(include, checkout, records, work):
    probe = ['#include <ntddk.h>', '#include <wdf.h>', '#include <stddef.h>',
             'typedef ULONG WDF_MAJOR_VERSION;', 'typedef ULONG WDF_MINOR_VERSION;', 'typedef ULONG WDF_BUILD_NUMBER;',
             'typedef struct _LIBRARY_MODULE *PLIBRARY_MODULE;', fxldr_records(checkout),
             '#define V(name, value) __asm__ volatile("\\n.ascii \\"@@ " name " %c0\\"\\n" : : "i"((unsigned long)(value)))',
             'void probe(void) {']
    probe.append('V("entries WdfFunctionTableNumEntries", WdfFunctionTableNumEntries);')
    for name, _ in FUNCTIONS:
        probe.append(f'V("index {name}", {name}TableIndex);')
    for record, fields in records:
        probe.append(f'V("size {record}", sizeof({record}));')
        for path, _, is_array in fields:
            probe.append(f'V("offset {record}.{path}", offsetof({record}, {path}));')
            if is_array:
                probe.append(f'V("length {record}.{path}", sizeof((({record}*)0)->{path}) / '
                             f'sizeof((({record}*)0)->{path}[0]));')
    for name, _ in VALUES:
        probe.append(f'V("value {name}", {name});')
    probe.append("}")
    source = os.path.join(work, "probe.c")
    with open(source, "w", encoding="utf-8") as f:
        f.write("\n".join(probe) + "\n")
    assembly = os.path.join(work, "probe.s")
    command = ["i686-w64-mingw32-gcc", "-x", "c", "-std=gnu11", "-Wno-multichar", f"-I{DDK}", f"-I{include}", "-O0",
               "-S", source, "-o", assembly]
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        fail("the published headers do not compile for i686 here:\n" + result.stderr[-3000:])
    values = {}
    with open(assembly, encoding="utf-8") as f:
        for line in re.findall(r'@@ ([^"]*)', f.read()):
            key, value = line.rsplit(" ", 1)
            values[key] = int(value) % (1 << 32)
    return values


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    checkout = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        include = prepare_headers(checkout, work)
        texts = {}
        for name in os.listdir(include):
            texts[name] = read_text(os.path.join(include, name))
        texts["fxldr.h"] = fxldr_records(checkout)
        all_text = "\n".join(texts.values())
        records = [(record, record_fields(texts[header], record)) for record, header in RECORDS]
        values = compile_values(include, checkout, records, work)

    lines = [
        "# The framework's published interface at version 1.15, for 32-bit Windows (i686): what platform/wdf.h must",
        "# agree with. scripts/windows_abi/wdf_compare.sh (a ./test.sh stage) compiles platform/ for i686 and holds it",
        "# against every line.",
        "#",
        "# Source: github.com/microsoft/Windows-Driver-Frameworks (MIT licence): the headers of",
        f"# {HEADERS}/ and the loader's bind records of {FXLDR}.",
        "# Values: i686-w64-mingw32-gcc compiling those headers as C over mingw-w64's DDK headers. Types: the headers'",
        "# own spellings, without source annotations and parameter names.",
        "# Regenerate from a checkout: scripts/windows_abi/wdf115_facts.py CHECKOUT scripts/windows_abi/wdf115_facts.txt",
        "#",
        "# kind|name|value|header",
        "#   entries: the function table's length; index: a service's entry in the table (the function enumeration);",
        "#   size, offset: a record's bytes and a field's offset; length: a field array's elements; type: a field's",
        "#   type; value: an enumerator or constant; function: a table entry's convention, return and parameter types",
        "#   (stdcall where the header names none: the kit compiles 32-bit drivers with it as the default); callback:",
        "#   a routine type's.",
    ]

    def key(kind, name):
        return values[f"{kind} {name}"]

    lines.append(f"entries|WdfFunctionTableNumEntries|{key('entries', 'WdfFunctionTableNumEntries')}|wdffuncenum.h")
    for name, _ in FUNCTIONS:
        lines.append(f"index|{name}|{key('index', name)}|wdffuncenum.h")
    for (record, fields), (_, header) in zip(records, RECORDS):
        lines.append(f"size|{record}|{key('size', record)}|{header}")
        for path, field_type, is_array in fields:
            lines.append(f"offset|{record}.{path}|{key('offset', record + '.' + path)}|{header}")
            if is_array:
                lines.append(f"length|{record}.{path}|{key('length', record + '.' + path)}|{header}")
            lines.append(f"type|{record}.{path}|{field_type}|{header}")
    for name, header in VALUES:
        lines.append(f"value|{name}|{key('value', name)}|{header}")
    for name, header in FUNCTIONS:
        convention, returned, params = signature(all_text, name, False)
        lines.append(f"function|{name}|{convention} {returned}({', '.join(params)})|{header}")
    for name, header in CALLBACKS:
        convention, returned, params = signature(all_text, name, True)
        lines.append(f"callback|{name}|{convention} {returned}({', '.join(params) or 'VOID'})|{header}")
    text = "\n".join(lines) + "\n"
    if len(sys.argv) == 3:
        with open(sys.argv[2], "w", encoding="utf-8") as f:
            f.write(text)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
