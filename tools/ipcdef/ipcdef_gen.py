#!/usr/bin/env python3
"""Turns a short description of message interfaces (a .ipcdef file) into
the C++ that writes, reads and validates their payloads.

The description, one item a line ('#' starts a comment):

  namespace updater::ipcdef
  include updater/ipc/update_service_types.h      # extra include for types

  struct Name size=16 [versions=0:56,1:88]
    field_name kind[?] @offset[.bit] [since=N] [has=@offset.bit]
                                     [check=N] [range=LO..HI] [map=COUNT:DEFAULT]

  interface Name "wire.name" dense|sparse [prefix=kPrefix]
    method Name NUMBER [trace=0xHASH] [oneway]
      request = StructName | request size=N [versions=...]   (fields follow)
      reply = StructName | reply size=N [versions=...]       (fields follow)

Kinds: bool (needs .bit), u8 i8 u32 i32 u64 i64, string, filepath, time,
file (an open-file record), handle (a handle index), remote (a pending
remote: handle index and version), a struct's name, and []KIND for an array
of pointers to strings, paths or structs. '?' makes a pointer or a handle
nullable; for an integer it makes it optional with its has-value bit given
by has=. Fields are numbered in declaration order for error reports, are
checked in that order and their objects are written depth first in that
order. check=N refuses an unsigned value of N or more, range=LO..HI a
signed value outside it; map=COUNT:DEFAULT reads a value of COUNT or more
(compared unsigned) as DEFAULT without refusing it.

For each struct the output has a plain C++ record with a writer
(WriteName, EncodeName) and a reader (ReadName) over a validated payload,
and a validator; for each interface the names, the validation table, the
message validators and the method-information function.
"""

import argparse
import os
import re
import sys

SCALARS = {
    'bool': ('bool', 1), 'u8': ('uint8_t', 1), 'i8': ('int8_t', 1),
    'u32': ('uint32_t', 4), 'i32': ('int32_t', 4),
    'u64': ('uint64_t', 8), 'i64': ('int64_t', 8),
}
POINTERS = ('string', 'filepath', 'time', 'file')
MAX_ARRAY_COUNT = 0x1FFFFFFF


class DescriptionError(Exception):
    pass


class Field:
    def __init__(self, name, kind, nullable, offset, bit, number, opts):
        self.name = name
        self.kind = kind
        self.nullable = nullable
        self.offset = offset
        self.bit = bit
        self.number = number
        self.since = int(opts.get('since', 0))
        self.has = opts.get('has')
        self.check = opts.get('check')
        self.range = opts.get('range')
        self.map = opts.get('map')

    @property
    def is_array(self):
        return self.kind.startswith('[]')

    @property
    def element(self):
        return self.kind[2:]


class Struct:
    def __init__(self, name, size, versions):
        self.name = name
        self.size = size
        self.versions = versions  # [(version, size)] or None
        self.fields = []

    @property
    def version(self):
        return self.versions[-1][0] if self.versions else 0


class Method:
    def __init__(self, name, number, trace, oneway):
        self.name = name
        self.number = number
        self.trace = trace
        self.oneway = oneway
        self.request = None
        self.reply = None


class Interface:
    def __init__(self, name, wire_name, dense, prefix):
        self.name = name
        self.wire_name = wire_name
        self.dense = dense
        self.prefix = prefix
        self.methods = []


def parse_int(text):
    return int(text, 0)


def parse_opts(words):
    opts = {}
    for word in words:
        if '=' in word:
            key, value = word.split('=', 1)
            opts[key] = value
        else:
            opts[word] = True
    return opts


def parse_versions(text):
    pairs = []
    for item in text.split(','):
        version, size = item.split(':')
        pairs.append((int(version), int(size)))
    if pairs != sorted(pairs) or pairs[0][0] != 0:
        raise DescriptionError('versions must rise from 0: %s' % text)
    return pairs


class Description:
    def __init__(self):
        self.namespace = None
        self.includes = []
        self.structs = {}
        self.order = []
        self.interfaces = []

    def add_struct(self, struct):
        if struct.name in self.structs:
            raise DescriptionError('struct %s twice' % struct.name)
        self.structs[struct.name] = struct
        self.order.append(struct)


def parse(text):
    desc = Description()
    struct = None
    interface = None
    method = None
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.split('#', 1)[0].strip()
        if not line:
            continue
        words = line.split()
        try:
            head = words[0]
            if head == 'namespace':
                desc.namespace = words[1]
            elif head == 'include':
                desc.includes.append(words[1])
            elif head == 'struct':
                opts = parse_opts(words[2:])
                struct = Struct(words[1], int(opts['size']),
                                parse_versions(opts['versions'])
                                if 'versions' in opts else None)
                desc.add_struct(struct)
                interface = method = None
            elif head == 'interface':
                opts = parse_opts(words[4:])
                interface = Interface(words[1], words[2].strip('"'),
                                      words[3] == 'dense',
                                      opts.get('prefix', 'k'))
                desc.interfaces.append(interface)
                struct = method = None
            elif head == 'method':
                if interface is None:
                    raise DescriptionError('method outside an interface')
                opts = parse_opts(words[3:])
                method = Method(words[1], parse_int(words[2]),
                                parse_int(opts['trace'])
                                if 'trace' in opts else None,
                                'oneway' in opts)
                interface.methods.append(method)
                struct = None
            elif head in ('request', 'reply'):
                if method is None:
                    raise DescriptionError('%s outside a method' % head)
                if len(words) > 1 and words[1] == '=':
                    target = words[2]
                    struct = None
                else:
                    opts = parse_opts(words[1:])
                    target = method.name + ('Params' if head == 'request'
                                            else 'ReplyParams')
                    struct = Struct(target, int(opts['size']),
                                    parse_versions(opts['versions'])
                                    if 'versions' in opts else None)
                    desc.add_struct(struct)
                setattr(method, head, target)
            else:
                if struct is None:
                    raise DescriptionError('field outside a struct')
                struct.fields.append(parse_field(words, len(struct.fields) + 1))
        except (DescriptionError, KeyError, IndexError, ValueError) as error:
            raise DescriptionError('line %d: %s: %s' % (number, raw.strip(),
                                                        error))
    check(desc)
    return desc


def parse_field(words, number):
    name, kind = words[0], words[1]
    nullable = kind.endswith('?')
    kind = kind.rstrip('?')
    where = words[2]
    if not where.startswith('@'):
        raise DescriptionError('offset expected')
    offset, _, bit = where[1:].partition('.')
    return Field(name, kind, nullable, int(offset), int(bit) if bit else None,
                 number, parse_opts(words[3:]))


def field_width(desc, field):
    if field.kind in SCALARS:
        return SCALARS[field.kind][1]
    if field.kind == 'handle':
        return 4
    return 8  # pointers and pending remotes


def field_alignment(desc, field):
    # A pending remote is two 32-bit words.
    return 4 if field.kind == 'remote' else field_width(desc, field)


def check(desc):
    for struct in desc.order:
        used = {}
        for field in struct.fields:
            kind = field.element if field.is_array else field.kind
            if kind not in SCALARS and kind not in POINTERS and \
                    kind not in ('handle', 'remote') and \
                    kind not in desc.structs:
                raise DescriptionError('%s.%s: unknown kind %s' %
                                       (struct.name, field.name, kind))
            if field.is_array and (field.element in SCALARS or
                                   field.element in ('handle', 'remote',
                                                     'file', 'time')):
                raise DescriptionError('%s.%s: arrays hold strings, paths '
                                       'or structs' % (struct.name,
                                                       field.name))
            if field.kind == 'bool':
                if field.bit is None:
                    raise DescriptionError('%s.%s: a bool needs its bit' %
                                           (struct.name, field.name))
                slots = [(field.offset, field.bit)]
            else:
                width = field_width(desc, field)
                if field.offset % field_alignment(desc, field):
                    raise DescriptionError('%s.%s: misaligned' %
                                           (struct.name, field.name))
                slots = [(field.offset + i, None) for i in range(width)]
            if field.nullable and field.kind in SCALARS:
                if not field.has:
                    raise DescriptionError('%s.%s: an optional integer needs '
                                           'has=@offset.bit' %
                                           (struct.name, field.name))
                has_offset, has_bit = field.has[1:].split('.')
                slots.append((int(has_offset), int(has_bit)))
            for slot in slots:
                byte, bit = slot
                if byte >= struct.size or byte < 8:
                    raise DescriptionError('%s.%s: outside the struct' %
                                           (struct.name, field.name))
                taken = used.get(byte)
                if taken == 'all' or (taken is not None and bit is None) or \
                        (isinstance(taken, set) and bit in taken):
                    raise DescriptionError('%s.%s: overlaps' %
                                           (struct.name, field.name))
                if bit is None:
                    used[byte] = 'all'
                else:
                    used.setdefault(byte, set()).add(bit)
            if struct.versions:
                sizes = dict(struct.versions)
                if field.since not in sizes:
                    raise DescriptionError('%s.%s: since an unknown version'
                                           % (struct.name, field.name))
                if field.offset + (1 if field.kind == 'bool' else
                                   field_width(desc, field)) > \
                        sizes[field.since]:
                    raise DescriptionError('%s.%s: beyond its version\'s '
                                           'size' % (struct.name, field.name))
        if struct.versions and struct.versions[-1][1] != struct.size:
            raise DescriptionError('%s: size is not the newest version\'s' %
                                   struct.name)
    for interface in desc.interfaces:
        for index, method in enumerate(interface.methods):
            if interface.dense and method.number != index:
                raise DescriptionError('%s.%s: a dense interface numbers its '
                                       'methods 0, 1, ...' %
                                       (interface.name, method.name))
            for target in (method.request, method.reply):
                if target and target not in desc.structs:
                    raise DescriptionError('%s.%s: no struct %s' %
                                           (interface.name, method.name,
                                            target))
            if method.request is None:
                raise DescriptionError('%s.%s: no request' %
                                       (interface.name, method.name))
            if method.oneway == (method.reply is not None):
                raise DescriptionError('%s.%s: a one-way method has no reply '
                                       'and every other one has' %
                                       (interface.name, method.name))


# ---------------------------------------------------------------- C++ types

def cpp_type(desc, field):
    if field.is_array:
        inner = element_type(field.element)
        vec = 'std::vector<%s>' % inner
        return 'std::optional<%s>' % vec if field.nullable else vec
    kind = field.kind
    if kind in SCALARS:
        base = SCALARS[kind][0]
        return 'std::optional<%s>' % base if field.nullable else base
    base = {'string': 'std::string', 'filepath': 'base::FilePath',
            'time': 'base::Time', 'file': 'wire::FileRef',
            'handle': 'uint32_t', 'remote': 'wire::PendingRemoteRef'}.get(kind,
                                                                     kind)
    if field.nullable and kind in desc.structs or \
            field.nullable and kind in ('string', 'filepath', 'time'):
        return 'std::optional<%s>' % base
    return base


def element_type(kind):
    return {'string': 'std::string', 'filepath': 'base::FilePath'}.get(kind,
                                                                       kind)


def default_init(field):
    if field.nullable or field.is_array:
        return ''
    if field.kind == 'handle':
        return ' = conduit::kInvalidHandleIndex'
    if field.kind in SCALARS:
        return ' = false' if field.kind == 'bool' else ' = 0'
    return ''


# ---------------------------------------------------------------- validation

def header_check(struct, var):
    if struct.versions:
        return ('ci::ValidateVersionedStructHeader(%s, k%sVersions, context)'
                % (var, struct.name))
    return 'ci::ValidateStructHeader(%s, %d, context)' % (var, struct.size)


def element_check(desc, kind, var):
    if kind == 'string':
        return 'ci::ValidateArrayHeader(%s, 1, 0, context)' % var
    if kind == 'filepath':
        return 'wire::ValidateFilePathRecord(%s, context)' % var
    if kind == 'time':
        return 'ci::ValidateStructHeader(%s, 16, context)' % var
    if kind == 'file':
        return 'wire::ValidateFileRecord(%s, context)' % var
    return 'Validate%s(%s, context)' % (kind, var)


def nested_helper(kind):
    # Strings and arrays are leaves: the depth is checked, not raised.
    return 'wire::NestedLeaf' if kind == 'string' else 'wire::Nested'


def field_checks(desc, struct, field):
    """C++ expressions, each false after one report."""
    at = field.offset
    number = field.number
    checks = []
    if field.is_array:
        elem = field.element
        checks.append(
            'wire::NestedLeaf(wire::Field(params, %d), %s, %d, context, '
            '[&](const void* array) {\n'
            '           return wire::ValidatePointerArray(array, context, '
            '[&](const void* element) {\n'
            '             return %s;\n'
            '           }, %s);\n'
            '         })' % (at, 'false' if field.nullable else 'true', number,
                             element_check(desc, elem, 'element'),
                             'false' if elem == 'string' else 'true'))
        return checks
    kind = field.kind
    if kind in SCALARS:
        if field.check:
            checks.append('wire::ValidateEnum(wire::Read32(params, %d), %s, '
                          'context)' % (at, field.check))
        if field.range:
            lo, hi = field.range.split('..')
            checks.append('wire::ValidateRange(static_cast<int32_t>('
                          'wire::Read32(params, %d)), %s, %s, context)' %
                          (at, lo, hi))
        return checks
    if kind == 'handle':
        if not field.nullable:
            checks.append('ci::ValidateHandleNotInvalid(wire::Field32(params, '
                          '%d), %d, context)' % (at, number))
        checks.append('ci::ValidateHandle(wire::Field32(params, %d), context)'
                      % at)
        return checks
    if kind == 'remote':
        if not field.nullable:
            checks.append('ci::ValidateHandleNotInvalid(wire::Field32(params, '
                          '%d), %d, context)' % (at, number))
        checks.append('ci::ValidateHandle(wire::Field32(params, %d), context)'
                      % at)
        return checks
    checks.append(
        '%s(wire::Field(params, %d), %s, %d, context,\n'
        '                [&](const void* target) { return %s; })' %
        (nested_helper(kind), at, 'false' if field.nullable else 'true',
         number, element_check(desc, kind, 'target')))
    return checks


def emit_validator(desc, struct, out):
    out.append('bool Validate%s(const void* params, '
               'ci::ValidationContext* context) {' % struct.name)
    out.append('  if (!%s) return false;' % header_check(struct, 'params'))
    if struct.versions and any(f.since for f in struct.fields):
        out.append('  [[maybe_unused]] const uint32_t version = '
                   'wire::Read32(params, 4);')
    for field in struct.fields:
        checks = field_checks(desc, struct, field)
        if not checks:
            continue
        gate = 'version >= %d && ' % field.since if field.since else ''
        for check_expr in checks:
            out.append('  if (%s!%s) {\n    return false;\n  }' %
                       (gate, check_expr))
    out.append('  return true;')
    out.append('}')
    out.append('')


# ---------------------------------------------------------------- writing

def emit_writer(desc, struct, out):
    out.append('size_t Write%s(wire::Writer& writer,\n'
               '    [[maybe_unused]] const %s& value) {' %
               (struct.name, struct.name))
    out.append('  const size_t at = writer.Struct(%d, %d);' %
               (struct.size, struct.version))
    for field in struct.fields:
        out.extend('  ' + line for line in write_field(desc, field))
    out.append('  return at;')
    out.append('}')
    out.append('')


def write_pointer(desc, kind, field_at, value):
    if kind == 'string':
        return ['writer.String(%s, %s);' % (field_at, value)]
    if kind == 'filepath':
        return ['writer.FilePath(%s, %s);' % (field_at, value)]
    if kind == 'time':
        return ['writer.Time(%s, %s);' % (field_at, value)]
    if kind == 'file':
        return ['writer.File(%s, %s.index, %s.async);' % (field_at, value,
                                                          value)]
    return ['writer.Point(%s, Write%s(writer, %s));' % (field_at, kind, value)]


def write_field(desc, field):
    v = 'value.' + field.name
    at = 'at + %d' % field.offset
    kind = field.kind
    if field.is_array:
        lines = []
        body = write_pointer(desc, field.element, 'slot', 'element')
        target = '*' + v if field.nullable else v
        inner = ['{',
                 '  const size_t array = writer.PointerArray(%s, %s.size());'
                 % (at, target),
                 '  size_t slot = array + 8;',
                 '  for (const auto& element : %s) {' % target]
        inner += ['    ' + line for line in body]
        inner += ['    slot += 8;', '  }', '}']
        if field.nullable:
            lines.append('if (%s) ' % v + inner[0])
            lines += ['  ' + line for line in inner[1:-1]]
            lines.append('}')
        else:
            lines += inner
        return lines
    if kind == 'bool':
        return ['if (%s) writer.SetBit(%s, %d);' % (v, at, field.bit)]
    if kind in SCALARS:
        width = SCALARS[kind][1]
        put = {1: 'writer.Byte(%s, static_cast<uint8_t>(%s));',
               4: 'writer.Put32(%s, static_cast<uint32_t>(%s));',
               8: 'writer.Put64(%s, static_cast<uint64_t>(%s));'}[width]
        if field.nullable:
            has_offset, has_bit = field.has[1:].split('.')
            return ['if (%s) {' % v,
                    '  writer.SetBit(at + %s, %s);' % (has_offset, has_bit),
                    '  ' + put % (at, '*' + v) + '',
                    '}']
        return [put % (at, v)]
    if kind == 'handle':
        return ['writer.Put32(%s, %s);' % (at, v)]
    if kind == 'remote':
        return ['writer.Put32(%s, %s.index);' % (at, v),
                'writer.Put32(%s + 4, %s.version);' % (at, v)]
    if kind == 'file':
        # No file, no record: the field stays null (and a required one is
        # refused by the peer).
        return ['if (%s.index != conduit::kInvalidHandleIndex) {' % v] + \
            ['  ' + line for line in write_pointer(desc, kind, at, v)] + ['}']
    if field.nullable:
        return ['if (%s) {' % v] + \
            ['  ' + line for line in write_pointer(desc, kind, at, '*' + v)] + \
            ['}']
    return write_pointer(desc, kind, at, v)


# ---------------------------------------------------------------- reading

def read_pointer(desc, kind, target):
    if kind == 'string':
        return 'wire::ReadString(%s)' % target
    if kind == 'filepath':
        return 'wire::ReadFilePath(%s)' % target
    if kind == 'time':
        return 'ci::ReadTime(%s)' % target
    if kind == 'file':
        return 'wire::ReadFileRef(%s)' % target
    return 'Read%s(%s)' % (kind, target)


def read_field(desc, field):
    v = 'value.' + field.name
    kind = field.kind
    at = field.offset
    if field.is_array:
        target = 'ci::PointerTarget(wire::Field(data, %d))' % at
        lines = ['if (const void* array = %s) {' % target,
                 '  const uint32_t count = wire::Read32(array, 4);',
                 '  %s.emplace();' % v if field.nullable else
                 '  %s.clear();' % v,
                 '  auto& list = %s;' % ('*' + v if field.nullable else v),
                 '  list.reserve(count);',
                 '  for (uint32_t i = 0; i < count; ++i) {',
                 '    list.push_back(%s);' % read_pointer(
                     desc, field.element,
                     'ci::PointerTarget(wire::Field(array, 8 + 8 * '
                     'size_t{i}))'),
                 '  }',
                 '}']
        return lines
    if kind == 'bool':
        return ['%s = (*wire::At(data, %d) >> %d & 1) != 0;' % (v, at,
                                                               field.bit)]
    if kind in SCALARS:
        ctype, width = SCALARS[kind]
        raw = {1: '*wire::At(data, %d)', 4: 'wire::Read32(data, %d)',
               8: 'wire::Read64(data, %d)'}[width] % at
        value = 'static_cast<%s>(%s)' % (ctype, raw)
        if field.map:
            count, default = field.map.split(':')
            value = ('static_cast<%s>(wire::Read32(data, %d) < %s ? %s : %s)'
                     % (ctype, at, count, raw, default))
        if field.nullable:
            has_offset, has_bit = field.has[1:].split('.')
            return ['if ((*wire::At(data, %s) >> %s & 1) != 0) %s = %s;' %
                    (has_offset, has_bit, v, value)]
        return ['%s = %s;' % (v, value)]
    if kind == 'handle':
        return ['%s = wire::Read32(data, %d);' % (v, at)]
    if kind == 'remote':
        return ['%s = {wire::Read32(data, %d), wire::Read32(data, %d)};' %
                (v, at, at + 4)]
    target = 'ci::PointerTarget(wire::Field(data, %d))' % at
    if field.nullable and kind != 'file':
        return ['if (const void* target = %s) {' % target,
                '  %s = %s;' % (v, read_pointer(desc, kind, 'target')),
                '}']
    # A required pointer is never null once validated; reading a null one
    # leaves the absent value.
    return ['if (const void* target = %s) {' % target,
            '  %s = %s;' % (v, read_pointer(desc, kind, 'target')),
            '}']


def emit_reader(desc, struct, out):
    out.append('%s Read%s([[maybe_unused]] const void* data) {' %
               (struct.name, struct.name))
    out.append('  %s value;' % struct.name)
    gated = struct.versions and any(f.since for f in struct.fields)
    if gated:
        out.append('  const uint32_t version = wire::Read32(data, 4);')
    for field in struct.fields:
        lines = read_field(desc, field)
        if gated and field.since:
            out.append('  if (version >= %d) {' % field.since)
            out.extend('    ' + line for line in lines)
            out.append('  }')
        else:
            out.extend('  ' + line for line in lines)
    out.append('  return value;')
    out.append('}')
    out.append('')


# ---------------------------------------------------------------- output

def guard_of(path):
    # "x.ipcdef.h" would share its guard with a hand-written "x_ipcdef.h".
    stem = path[:-2] if path.endswith('.h') else path
    return re.sub(r'[^A-Za-z0-9]', '_', stem).upper() + '_GEN_H_'


def roots_of(desc):
    """Structs a payload starts with: the methods' and the unreferenced."""
    referenced = set()
    for struct in desc.order:
        for field in struct.fields:
            referenced.add(field.element if field.is_array else field.kind)
    roots = set(s.name for s in desc.order if s.name not in referenced)
    for interface in desc.interfaces:
        for method in interface.methods:
            roots.update(t for t in (method.request, method.reply) if t)
    return roots


def generate(desc, header_path, source_name):
    ns = desc.namespace
    roots = roots_of(desc)
    h = []
    guard = guard_of(header_path)
    h.append('// Made by tools/ipcdef/ipcdef_gen.py from %s; do not edit.' %
             source_name)
    h.append('#ifndef %s' % guard)
    h.append('#define %s' % guard)
    h.append('')
    for inc in ['cstddef', 'cstdint', 'memory', 'optional', 'string',
                'vector']:
        h.append('#include <%s>' % inc)
    h.append('')
    h.append('#include "base/files/file_path.h"')
    h.append('#include "base/time/time.h"')
    h.append('#include "conduit/public/cpp/bindings/lib/wire_format.h"')
    h.append('#include "conduit/public/cpp/bindings/message.h"')
    h.append('#include "conduit/public/cpp/bindings/message_receiver.h"')
    for inc in desc.includes:
        h.append('#include "%s"' % inc)
    h.append('')
    h.append('namespace %s {' % ns)
    h.append('')
    for interface in desc.interfaces:
        h.append('inline constexpr char k%sInterfaceName[] = "%s";' %
                 (interface.name, interface.wire_name))
        for method in interface.methods:
            h.append('inline constexpr uint32_t %s%s = 0x%08X;' %
                     (interface.prefix, method.name, method.number))
            if method.trace is not None:
                h.append('inline constexpr uint32_t %s%sTraceHash = 0x%08X;' %
                         (interface.prefix, method.name, method.trace))
        h.append('')
    h.append('namespace gen {')
    h.append('')
    h.append('namespace wire = conduit::internal::wire;')
    h.append('')
    for struct in desc.order:
        h.append('struct %s {' % struct.name)
        for field in struct.fields:
            h.append('  %s %s%s;' % (cpp_type(desc, field), field.name,
                                     default_init(field)))
        h.append('};')
    h.append('')
    h.append('// Writers append the struct and what it points to (depth first)'
             ' and answer')
    h.append('// its position; Encode gives a payload that starts with it.'
             ' Readers take a')
    h.append('// struct that passed its validator.')
    for struct in desc.order:
        h.append('size_t Write%s(wire::Writer& writer, const %s& value);' %
                 (struct.name, struct.name))
        if struct.name in roots:
            h.append('std::vector<uint8_t> Encode%s(const %s& value);' %
                     (struct.name, struct.name))
        h.append('%s Read%s(const void* data);' % (struct.name, struct.name))
        h.append('bool Validate%s(const void* params, '
                 'conduit::internal::ValidationContext* context);' %
                 struct.name)
    h.append('')
    h.append('}  // namespace gen')
    h.append('')
    for interface in desc.interfaces:
        n = interface.name
        has_reply = any(m.reply for m in interface.methods)
        h.append('// What a receiver runs on a message of "%s" that passed '
                 'the header' % interface.wire_name)
        h.append('// validator; false (reported) means it must not be read.')
        h.append('bool Validate%sRequest(conduit::Message* message);' % n)
        h.append('std::unique_ptr<conduit::MessageReceiver> '
                 'Make%sRequestValidator();' % n)
        if has_reply:
            h.append('bool Validate%sReply(conduit::Message* message);' % n)
            h.append('std::unique_ptr<conduit::MessageReceiver> '
                     'Make%sReplyValidator();' % n)
        if any(m.trace is not None for m in interface.methods):
            h.append('// The trace hash of a message of this interface, or '
                     'null for another name.')
            h.append('uint32_t (*%sMethodInfo(conduit::Message& message))();'
                     % n)
        h.append('')
    h.append('}  // namespace %s' % ns)
    h.append('')
    h.append('#endif  // %s' % guard)

    c = []
    c.append('// Made by tools/ipcdef/ipcdef_gen.py from %s; do not edit.' %
             source_name)
    c.append('#include "%s"' % header_path)
    c.append('')
    c.append('#include <utility>')
    c.append('')
    c.append('#include "conduit/public/cpp/bindings/lib/common_types.h"')
    c.append('#include "conduit/public/cpp/bindings/lib/validation_context.h"')
    c.append('#include "conduit/public/cpp/bindings/lib/validation_util.h"')
    c.append('')
    c.append('namespace %s {' % ns)
    c.append('namespace gen {')
    c.append('namespace {')
    c.append('namespace ci = conduit::internal;')
    for struct in desc.order:
        if struct.versions:
            c.append('constexpr ci::StructVersionSize k%sVersions[] = {%s};' %
                     (struct.name, ', '.join('{%d, %d}' % pair
                                             for pair in struct.versions)))
    c.append('}  // namespace')
    c.append('')
    for struct in desc.order:
        emit_validator(desc, struct, c)
    for struct in desc.order:
        emit_writer(desc, struct, c)
        if struct.name not in roots:
            continue
        c.append('std::vector<uint8_t> Encode%s(const %s& value) {' %
                 (struct.name, struct.name))
        c.append('  wire::Writer writer;')
        c.append('  Write%s(writer, value);' % struct.name)
        c.append('  return writer.Take();')
        c.append('}')
        c.append('')
    for struct in desc.order:
        emit_reader(desc, struct, c)
    c.append('}  // namespace gen')
    c.append('')
    c.append('namespace {')
    c.append('namespace ci = conduit::internal;')
    c.append('')
    for interface in desc.interfaces:
        n = interface.name
        if interface.dense:
            c.append('constexpr ci::DenseValidationRow k%sTable[] = {' % n)
            for m in interface.methods:
                c.append('    {gen::Validate%s, %s},' %
                         (m.request, 'gen::Validate' + m.reply if m.reply
                          else 'nullptr'))
        else:
            c.append('constexpr ci::SparseValidationRow k%sTable[] = {' % n)
            for m in interface.methods:
                c.append('    {%s%s, gen::Validate%s, %s},' %
                         (interface.prefix, m.name, m.request,
                          'gen::Validate' + m.reply if m.reply
                          else 'nullptr'))
        c.append('};')
        c.append('')
        for m in interface.methods:
            if m.trace is not None:
                c.append('uint32_t %s%sHash() { return %s%sTraceHash; }' %
                         (n, m.name, interface.prefix, m.name))
        c.append('')
        c.append('template <bool (*kValidate)(conduit::Message*)>')
        c.append('class %sValidator : public conduit::MessageReceiver {' % n)
        c.append(' public:')
        c.append('  bool Accept(conduit::Message* message) override {')
        c.append('    return kValidate(message);')
        c.append('  }')
        c.append('};')
        c.append('')
    c.append('}  // namespace')
    c.append('')
    for interface in desc.interfaces:
        n = interface.name
        kind = 'Dense' if interface.dense else 'Sparse'
        c.append('bool Validate%sRequest(conduit::Message* message) {' % n)
        c.append('  return ci::ValidateRequest%s(message, k%sInterfaceName, '
                 'k%sTable);' % (kind, n, n))
        c.append('}')
        c.append('')
        c.append('std::unique_ptr<conduit::MessageReceiver> '
                 'Make%sRequestValidator() {' % n)
        c.append('  return std::make_unique<%sValidator<Validate%sRequest>>();'
                 % (n, n))
        c.append('}')
        c.append('')
        if any(m.reply for m in interface.methods):
            c.append('bool Validate%sReply(conduit::Message* message) {' % n)
            c.append('  return ci::ValidateResponse%s(message, '
                     'k%sInterfaceName, k%sTable);' % (kind, n, n))
            c.append('}')
            c.append('')
            c.append('std::unique_ptr<conduit::MessageReceiver> '
                     'Make%sReplyValidator() {' % n)
            c.append('  return std::make_unique<%sValidator<Validate%sReply>>'
                     '();' % (n, n))
            c.append('}')
            c.append('')
        if any(m.trace is not None for m in interface.methods):
            c.append('uint32_t (*%sMethodInfo(conduit::Message& message))() {'
                     % n)
            c.append('  switch (message.name()) {')
            for m in interface.methods:
                if m.trace is not None:
                    c.append('    case %s%s:' % (interface.prefix, m.name))
                    c.append('      return %s%sHash;' % (n, m.name))
            c.append('  }')
            c.append('  return nullptr;')
            c.append('}')
            c.append('')
    c.append('}  // namespace %s' % ns)
    return '\n'.join(h) + '\n', '\n'.join(c) + '\n'


def write_if_changed(path, text):
    try:
        with open(path, encoding='utf-8') as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path, 'w', encoding='utf-8') as f:
        f.write(text)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('description')
    parser.add_argument('--header', required=True,
                        help='the header\'s path as sources include it')
    parser.add_argument('--out-h', required=True)
    parser.add_argument('--out-cc', required=True)
    args = parser.parse_args(argv)
    with open(args.description, encoding='utf-8') as f:
        text = f.read()
    try:
        desc = parse(text)
    except DescriptionError as error:
        print('%s: %s' % (args.description, error), file=sys.stderr)
        return 1
    if not desc.namespace:
        print('%s: no namespace' % args.description, file=sys.stderr)
        return 1
    header, source = generate(desc, args.header,
                              os.path.basename(args.description))
    write_if_changed(args.out_h, header)
    write_if_changed(args.out_cc, source)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
