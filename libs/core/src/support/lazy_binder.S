// The slow path of the lazily bound library functions (generated from libs/core/lazy/*.symbols): the
// first call of a function lands here with its descriptor in %r11, the argument registers as the caller
// left them. pelso_lazy_bind opens the library, looks the function up and stores it in the function's
// slot, or throws; the call then continues in the real function as if it had been called directly.
// The CFI lets an exception from pelso_lazy_bind unwind to the caller. The second entry serves functions
// that return nothing and have nothing to do while their library is not open (clean-ups run at exit):
// pelso_lazy_bind_if_open returns null for them instead of opening the library, and the call returns.
    .macro lazy_binder entry, resolver, may_skip
    .text
    .p2align 4
    .globl \entry
    .hidden \entry
    .type \entry, @function
\entry:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    subq $192, %rsp
    andq $-16, %rsp
    movq %rdi, 0(%rsp)
    movq %rsi, 8(%rsp)
    movq %rdx, 16(%rsp)
    movq %rcx, 24(%rsp)
    movq %r8, 32(%rsp)
    movq %r9, 40(%rsp)
    movq %rax, 48(%rsp)
    movq %r10, 56(%rsp)
    movdqa %xmm0, 64(%rsp)
    movdqa %xmm1, 80(%rsp)
    movdqa %xmm2, 96(%rsp)
    movdqa %xmm3, 112(%rsp)
    movdqa %xmm4, 128(%rsp)
    movdqa %xmm5, 144(%rsp)
    movdqa %xmm6, 160(%rsp)
    movdqa %xmm7, 176(%rsp)
    movq %r11, %rdi
    call \resolver
    movq %rax, %r11
    movq 0(%rsp), %rdi
    movq 8(%rsp), %rsi
    movq 16(%rsp), %rdx
    movq 24(%rsp), %rcx
    movq 32(%rsp), %r8
    movq 40(%rsp), %r9
    movq 48(%rsp), %rax
    movq 56(%rsp), %r10
    movdqa 64(%rsp), %xmm0
    movdqa 80(%rsp), %xmm1
    movdqa 96(%rsp), %xmm2
    movdqa 112(%rsp), %xmm3
    movdqa 128(%rsp), %xmm4
    movdqa 144(%rsp), %xmm5
    movdqa 160(%rsp), %xmm6
    movdqa 176(%rsp), %xmm7
    movq %rbp, %rsp
    .cfi_def_cfa_register %rsp
    popq %rbp
    .cfi_def_cfa_offset 8
    .cfi_restore %rbp
    .if \may_skip
    testq %r11, %r11
    jz 1f
    .endif
    jmp *%r11
    .if \may_skip
1:
    ret
    .endif
    .cfi_endproc
    .size \entry, .-\entry

    .endm

    lazy_binder pelso_lazy_bind_entry, pelso_lazy_bind, 0
    lazy_binder pelso_lazy_bind_if_open_entry, pelso_lazy_bind_if_open, 1

    .section .note.GNU-stack,"",@progbits
