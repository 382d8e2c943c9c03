#!/usr/bin/env python3
"""Tests of tools/ipcdef/ipcdef_gen.py: descriptions it must refuse, and
the layout facts of what it makes. The code it makes is tested through the
interfaces built with it."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ipcdef_gen  # noqa: E402

HEAD = 'namespace test::ipcdef\n'


class RefusedDescriptionsTest(unittest.TestCase):
    CASES = [
        ('overlapping fields',
         'struct S size=16\n  a u32 @8\n  b u64 @8\n', 'overlaps'),
        ('bits of one byte twice',
         'struct S size=16\n  a bool @8.1\n  b bool @8.1\n', 'overlaps'),
        ('misaligned pointer', 'struct S size=24\n  a string @12\n',
         'misaligned'),
        ('beyond the size', 'struct S size=16\n  a u64 @16\n', 'outside'),
        ('in the header', 'struct S size=16\n  a u32 @4\n', 'outside'),
        ('bool without its bit', 'struct S size=16\n  a bool @8\n', 'bit'),
        ('field beyond its version',
         'struct S size=24 versions=0:16,1:24\n  a string @16\n',
         'beyond its version'),
        ('since an unknown version',
         'struct S size=24 versions=0:16,2:24\n  a string @16 since=1\n',
         'unknown version'),
        ('size not the newest', 'struct S size=32 versions=0:16,1:24\n',
         'newest'),
        ('optional integer without its bit',
         'struct S size=16\n  a i32? @8\n', 'has='),
        ('unknown kind', 'struct S size=16\n  a Nothing @8\n', 'unknown kind'),
        ('array of integers', 'struct S size=16\n  a []u32 @8\n', 'arrays'),
        ('dense names out of order',
         'struct E size=8\ninterface I "t.I" dense\n'
         '  method A 1\n    request = E\n    reply = E\n', 'dense'),
        ('one-way with a reply',
         'struct E size=8\ninterface I "t.I" sparse\n'
         '  method A 0x10 oneway\n    request = E\n    reply = E\n',
         'one-way'),
        ('no reply and not one-way',
         'struct E size=8\ninterface I "t.I" sparse\n'
         '  method A 0x10\n    request = E\n', 'one-way'),
        ('unknown request struct',
         'interface I "t.I" sparse\n  method A 0x10 oneway\n'
         '    request = Missing\n', 'no struct'),
        ('struct twice', 'struct S size=8\nstruct S size=8\n', 'twice'),
    ]

    def test_refused(self):
        for what, text, message in self.CASES:
            with self.subTest(what):
                with self.assertRaises(ipcdef_gen.DescriptionError) as caught:
                    ipcdef_gen.parse(HEAD + text)
                self.assertIn(message, str(caught.exception))

    def test_error_names_the_line(self):
        with self.assertRaises(ipcdef_gen.DescriptionError) as caught:
            ipcdef_gen.parse(HEAD + 'struct S size=16\n  a u32 8\n')
        self.assertIn('line 3', str(caught.exception))


class MadeCodeTest(unittest.TestCase):
    TEXT = HEAD + '''
struct R size=24 versions=0:16,2:24
  name string @8
  extra string? @16 since=2
struct P size=16
  record R @8
interface I "t.I" dense prefix=kI
  method Get 0 trace=0x1234
    request = P
    reply = P
'''

    def test_versions_gate_validation_and_reading(self):
        header, source = ipcdef_gen.generate(ipcdef_gen.parse(self.TEXT),
                                             't/i.ipcdef.h', 'i.ipcdef')
        self.assertIn('kRVersions[] = {{0, 16}, {2, 24}}', source)
        self.assertIn('version >= 2 && !wire::NestedLeaf(wire::Field(params, '
                      '16), false, 2', source)
        self.assertIn('if (version >= 2) {', source)
        self.assertIn('writer.Struct(24, 2)', source)
        # Only a payload's first struct gets an encoder of its own.
        self.assertIn('std::vector<uint8_t> EncodeP(', header)
        self.assertNotIn('EncodeR(', header)
        self.assertIn('inline constexpr uint32_t kIGet = 0x00000000;', header)
        self.assertIn('kIGetTraceHash = 0x00001234;', header)
        self.assertIn('ci::DenseValidationRow kITable[]', source)


if __name__ == '__main__':
    unittest.main()
