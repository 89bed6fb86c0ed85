"""Runs a command with some system calls refused with EPERM, as a container's seccomp profile
refuses them (the filter stays on through exec, for the command and its children).

usage: without_syscalls.py NAME[,NAME...] COMMAND [ARG...]   (x86_64 system call names below)
Exits with status 77 when the filter can't be installed.
"""

import ctypes
import errno
import os
import sys

NUMBERS = {"process_vm_readv": 310, "unshare": 272, "close_range": 436}

AUDIT_ARCH_X86_64 = 0xC000003E
LOAD_WORD = 0x20          # BPF_LD | BPF_W | BPF_ABS
JUMP_IF_EQUAL = 0x15      # BPF_JMP | BPF_JEQ | BPF_K
RETURN = 0x06             # BPF_RET | BPF_K
ALLOW = 0x7FFF0000        # SECCOMP_RET_ALLOW
REFUSE = 0x00050000 | errno.EPERM  # SECCOMP_RET_ERRNO
PR_SET_NO_NEW_PRIVS, PR_SET_SECCOMP, SECCOMP_MODE_FILTER = 38, 22, 2


class Instruction(ctypes.Structure):
    _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte), ("jf", ctypes.c_ubyte), ("k", ctypes.c_uint)]


class Program(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(Instruction))]


def install(names):
    numbers = [NUMBERS[name] for name in names]
    n = len(numbers)
    code = [Instruction(LOAD_WORD, 0, 0, 4),                          # the architecture
            Instruction(JUMP_IF_EQUAL, 0, n + 1, AUDIT_ARCH_X86_64),  # another one: allowed
            Instruction(LOAD_WORD, 0, 0, 0)]                          # the call's number
    code += [Instruction(JUMP_IF_EQUAL, n - i, 0, number) for i, number in enumerate(numbers)]
    code += [Instruction(RETURN, 0, 0, ALLOW), Instruction(RETURN, 0, 0, REFUSE)]
    instructions = (Instruction * len(code))(*code)
    program = Program(len(code), instructions)
    libc = ctypes.CDLL(None, use_errno=True)
    if (libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0
            or libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(program), 0, 0) != 0):
        print(f"without_syscalls: {os.strerror(ctypes.get_errno())}", file=sys.stderr)
        sys.exit(77)


if __name__ == "__main__":
    install(sys.argv[1].split(","))
    os.execvp(sys.argv[2], sys.argv[2:])
