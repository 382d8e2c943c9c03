#!/usr/bin/env python3
"""Fails when a shipped program links a function or class named *ForTesting
that ALLOWED does not name with its reason.

Test programs reach what they vary through test-only libraries that stand
in for a shipped file at link time; a setter compiled into the shipped
programs would let anything in their process change what they trust. The
stripped programs keep no symbols, so the separate debug file beside each
(<program>.debug) is read.

Usage: check_test_seams.py --objdump OBJDUMP [--stamp FILE] PROGRAM...
"""
import argparse
import re
import subprocess
import sys

# The qualified name of each *ForTesting that may stay, with why.
_STOP = ("part of the design: the shut-down's join of the pool's workers "
         "(and the flushes it waits on) is the entry's own stop sequence")
_UNCALLED = ("a query or a wait the programs never call; linked only with "
             "its class's object file")
_FAULT_HOOK = ("fault hook: only makes the step at a named point fail; no "
               "cleaner form yet")
ALLOWED = {
    "base::ThreadPoolImpl::FlushForTesting": _STOP,
    "base::ThreadPoolImpl::FlushAsyncForTesting": _STOP,
    "base::ThreadPoolImpl::JoinForTesting": _STOP,
    "base::ThreadGroupImpl::JoinForTesting": _STOP,
    "base::TaskTracker::FlushForTesting": _STOP,
    "base::WorkerThread::JoinForTesting": _STOP,
    "base::PooledSingleThreadTaskRunnerManager::JoinForTesting": _STOP,
    "conduit::ControlMessageProxy::FlushForTesting":
        "part of the design: the control-message proxy's flush",
    "conduit::ControlMessageProxy::FlushAsyncForTesting":
        "what the control-message proxy's flush runs",
    "base::DumpProviderRegistry::CountForTesting": _UNCALLED,
    "base::DumpProviderRegistry::IsRegisteredForTesting": _UNCALLED,
    "base::RegisteredSource::CreateForTesting": _UNCALLED,
    "base::SharedMemoryTracker::FindForTesting": _UNCALLED,
    "base::StackSamplingProfiler::IsSamplingThreadRunningForTesting":
        _UNCALLED,
    "base::ThreadGroupImpl::NumberOfIdleWorkersForTesting": _UNCALLED,
    "base::ThreadGroupImpl::NumberOfWorkersForTesting": _UNCALLED,
    "base::ThreadGroupImpl::WaitForWorkersCleanedUpForTesting": _UNCALLED,
    "base::ThreadGroupImpl::WaitForWorkersIdleForTesting": _UNCALLED,
    "base::allocator::AddressPool::IsMarkedForTesting": _UNCALLED,
    "base::sequence_manager::internal::"
    "IsRegisteredForExecutionFencesForTesting": _UNCALLED,
    "conduit::Message::CreateFromDataForTesting": _UNCALLED,
    "named_conduit::NamedConduitIpcServer::PeerReceiver::FlushForTesting":
        _UNCALLED,
    "updater::MakeAppUpdateAppsForTesting":
        "factory the programs never call; linked with the mode's object file",
    "installer::SevenZipReader::SetDecodeHookForTesting": _FAULT_HOOK,
    "zucc::SetBeforeApplyHookForTesting": _FAULT_HOOK,
    "updater::SetSetupItemHookForTesting": _FAULT_HOOK,
}

# An objdump -t line of a COFF symbol: the name follows the value.
SYMBOL = re.compile(r"^\[\s*\d+\]\(sec\s+-?\d+\)\(fl [^)]*\)\(ty\s+[0-9a-f]+\)"
                    r"\(scl\s+\d+\) \(nx \d+\) 0x[0-9a-f]+ (.+)$")
SEAM = re.compile(r"(?<![\w~])\w*ForTesting\w*")
WORD = re.compile(r"\w+$")


def seam_names(symbol):
    """The qualified *ForTesting names a demangled symbol names, template
    arguments left out: "a::B::FlushForTesting" for
    "a::B<int>::FlushForTesting()::{lambda()#1}"."""
    text = symbol.replace("(anonymous namespace)", "anonymous_namespace")
    names = set()
    for match in SEAM.finditer(text):
        parts, end = [match.group(0)], match.start()
        while text[end - 2:end] == "::":
            end -= 2
            depth = 0
            while end > 0 and (depth or text[end - 1] == ">"):
                depth += {">": 1, "<": -1}.get(text[end - 1], 0)
                end -= 1
            word = WORD.search(text, 0, end)
            if not word:
                break
            parts.insert(0, word.group(0))
            end = word.start()
        # A constructor or member of a seam class is the class's.
        if not any("ForTesting" in part for part in parts[:-1]):
            names.add("::".join(parts))
    return names


def program_seams(objdump, program):
    """The *ForTesting names in PROGRAM's debug file, or an error text."""
    debug = program + ".debug"
    result = subprocess.run([objdump, "-t", "-C", debug],
                            capture_output=True, text=True)
    if result.returncode != 0:
        return None, "%s cannot be read: %s" % (debug, result.stderr.strip())
    names = set()
    symbols = 0
    for line in result.stdout.splitlines():
        match = SYMBOL.match(line)
        if not match:
            continue
        symbols += 1
        # Section names (".text$<mangled>") and a file's static initialiser
        # ("_GLOBAL__sub_I_<mangled>") repeat a function's own symbol.
        if not match.group(1).startswith((".", "_GLOBAL__")):
            names |= seam_names(match.group(1))
    # Without a symbol table nothing would be found, and nothing checked.
    if symbols == 0:
        return None, "%s has no symbol table" % debug
    return names, None


def check(objdump, programs, allowed):
    """Returns (failures, notes): lines to print."""
    failures, found = [], set()
    for program in programs:
        names, error = program_seams(objdump, program)
        if error:
            failures.append(error)
            continue
        found |= names
        for name in sorted(names - set(allowed)):
            failures.append(
                "%s links %s: move it to a test-only library, or name it "
                "in ALLOWED in %s with its reason" % (program, name, __file__))
    notes = ["%s is allowed but no longer linked: remove it from ALLOWED"
             % name for name in sorted(set(allowed) - found)]
    return failures, notes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--stamp")
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()
    failures, notes = check(args.objdump, args.programs, ALLOWED)
    for line in notes + failures:
        print(line)
    if failures:
        return 1
    if args.stamp:
        with open(args.stamp, "w"):
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
