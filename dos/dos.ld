/* BLIPTUNE.EXE: a tiny-model MZ executable, header included, straight from the linker.
 *
 * One 64 KiB segment holds everything. The header makes DOS load CS and SS with the PSP's
 * segment (load segment - 10h: the image follows the 100h bytes of the PSP), so offset 0 is
 * the PSP, the code starts at 100h as in a .COM file, and no segment needs a relocation.
 * After the image come .bss and main's stack; the header asks DOS for that much memory on top
 * of the image, and start.S gives back the rest.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

__header_bytes = 0x20;
__psp_bytes = 0x100;
__stack_bytes = 0x800;

SECTIONS
{
    .header 0 : AT(0)
    {
        SHORT(0x5a4d)                                  /* "MZ" */
        SHORT(__file_bytes % 512)                      /* bytes in the last 512-byte page */
        SHORT((__file_bytes + 511) / 512)              /* pages in the file */
        SHORT(0)                                       /* relocations */
        SHORT(__header_bytes / 16)                     /* header size in paragraphs */
        SHORT((__memory_end - __image_end + 15) / 16)  /* paragraphs needed beyond the image */
        SHORT(0xffff)                                  /* paragraphs wanted: all, start.S shrinks */
        SHORT(-__psp_bytes / 16)                       /* SS, relative to the image */
        SHORT(__stack_top)                             /* SP */
        SHORT(0)                                       /* checksum, unused by DOS */
        SHORT(_start)                                  /* IP */
        SHORT(-__psp_bytes / 16)                       /* CS, relative to the image */
        SHORT(0x1c)                                    /* relocation table: there is none */
        SHORT(0)                                       /* overlay number */
        LONG(0)                                        /* up to the header's 32 bytes */
    }

    .text __psp_bytes : AT(__header_bytes)
    {
        KEEP(*(.text.start))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data :
    {
        *(.data .data.*)
        /* We have no constructors to run: a static object needing one is a mistake. */
        __constructors = .;
        KEEP(*(.init_array .init_array.* .ctors .ctors.*))
        __constructors_end = .;
    }
    __image_end = .;

    .bss (NOLOAD) :
    {
        __bss_start = .;
        *(.bss .bss.*) *(COMMON)
        __bss_end = .;
    }
    .stack (NOLOAD) : ALIGN(4)
    {
        . += __stack_bytes;
        __stack_top = .;
    }
    __memory_end = ALIGN(16);
    __paragraphs = __memory_end / 16;
    __file_bytes = __header_bytes + __image_end - __psp_bytes;

    /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) }
}

ASSERT(__constructors == __constructors_end, "static constructors are not run in the DOS build")
ASSERT(__memory_end <= 0x10000, "the program does not fit its 64 KiB segment")
