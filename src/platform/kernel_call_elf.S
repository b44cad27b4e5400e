/* The released x86-64 module's one way into the kernel, in place of the C
   library's syscall(): the call number, then up to six arguments, in the
   registers of an ordinary call; the kernel's result back, or -1 with errno
   set when the kernel refused (its results -4095 to -1), as syscall() does.

   The library's syscall() is variadic, so every call to it also says how
   many vector registers it uses (none: two bytes at each of some sixty
   places), and it is one more import. Here each count of
   arguments has its own name, all of them this one routine, so that the
   callers (src/platform/posix_calls.h) make ordinary calls: the kernel
   reads only the arguments of the call it is given. */

#if defined(__x86_64__)
	.text
	.globl	vuvodo_kernel_call0, vuvodo_kernel_call1, vuvodo_kernel_call2
	.globl	vuvodo_kernel_call3, vuvodo_kernel_call4, vuvodo_kernel_call5
	.globl	vuvodo_kernel_call6
	.hidden	vuvodo_kernel_call0, vuvodo_kernel_call1, vuvodo_kernel_call2
	.hidden	vuvodo_kernel_call3, vuvodo_kernel_call4, vuvodo_kernel_call5
	.hidden	vuvodo_kernel_call6
	.type	vuvodo_kernel_call0, @function
vuvodo_kernel_call0:
vuvodo_kernel_call1:
vuvodo_kernel_call2:
vuvodo_kernel_call3:
vuvodo_kernel_call4:
vuvodo_kernel_call5:
vuvodo_kernel_call6:
	movq	%rdi, %rax		/* the call number */
	movq	%rsi, %rdi		/* the arguments, as the kernel takes them */
	movq	%rdx, %rsi
	movq	%rcx, %rdx
	movq	%r8, %r10
	movq	%r9, %r8
	movq	8(%rsp), %r9		/* the sixth, on the stack */
	syscall
	cmpq	$-4095, %rax
	jae	1f
	ret
1:	negl	%eax
	pushq	%rax			/* also aligns the stack for the call */
	call	*__errno_location@GOTPCREL(%rip)
	popq	%rcx
	movl	%ecx, (%rax)
	orq	$-1, %rax
	ret
	.size	vuvodo_kernel_call0, . - vuvodo_kernel_call0
#else
#error "no kernel call for this processor"
#endif
	.section .note.GNU-stack, "", %progbits
