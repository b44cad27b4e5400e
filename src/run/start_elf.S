/* The released Linux module's entry point, in place of the compiler's
   start-up files.

   Those files bring more than the entry: a routine of their own in the
   constructor table and one in the destructor table (for transactional
   memory's clone tables and the library's finaliser), _init and _fini with
   a profiler's hook, the handle that static destructors are registered
   under, and a weak import of the finaliser. The module has no static
   constructors or destructors (nothing but plain data at namespace level),
   so all of it, with the dynamic table's entries and the relocations for
   it, would be dead weight. What remains is the entry itself: hand main,
   the arguments and the dynamic linker's exit hook to the C library's
   start, which sets up the library and calls exit with main's result.

   The C library's start takes (main, argc, argv, init, fini, rtld_fini,
   stack_end); init and fini are null, as the library runs the program's
   own constructor and destructor tables itself, where the dynamic table
   names any (none today). At entry the stack holds argc, then
   argv's pointers; the dynamic linker hands over its exit hook in rdx on
   x86-64 and in x0 on aarch64. */

#if defined(__x86_64__)
	.text
	.globl	_start
	.type	_start, @function
_start:
	xorl	%ebp, %ebp		/* the outermost frame */
	movq	%rdx, %r9		/* rtld_fini */
	popq	%rsi			/* argc */
	movq	%rsp, %rdx		/* argv */
	andq	$-16, %rsp
	pushq	%rax			/* keeps the stack 16-byte aligned */
	pushq	%rsp			/* stack_end */
	xorl	%r8d, %r8d		/* fini */
	xorl	%ecx, %ecx		/* init */
	leaq	main(%rip), %rdi
	call	*__libc_start_main@GOTPCREL(%rip)
	hlt				/* never returns */
	.size	_start, . - _start
#elif defined(__aarch64__)
	.text
	.globl	_start
	.type	_start, %function
_start:
	mov	x29, #0			/* the outermost frame */
	mov	x30, #0
	mov	x5, x0			/* rtld_fini */
	ldr	x1, [sp]		/* argc */
	add	x2, sp, #8		/* argv */
	mov	x6, sp			/* stack_end */
	adrp	x0, main
	add	x0, x0, :lo12:main
	mov	x3, #0			/* init */
	mov	x4, #0			/* fini */
	bl	__libc_start_main
	brk	#0			/* never returns */
	.size	_start, . - _start
#else
#error "no entry point for this processor"
#endif
	.section .note.GNU-stack, "", %progbits
