# Refuses a linked DOS program that carries what cannot work in real mode under our runtime:
# position-independent code (its PC thunks and GOT), calls into libgcc (64-bit division and
# the like), stack-protector or constructor machinery. ld has already refused any undefined
# symbol. Run as: cmake -DNM=nm -DELF=program.elf -P check_program.cmake
#
# With -DOBJDUMP=objdump -DHANDLER=symbol it also holds that function, an interrupt handler
# body, to what hardware/dos/interrupt_entry.S saves and sets up for it: it may change only
# EAX, EDX, FS and the flags, must not address memory through ESP or EBP (it runs on the
# interrupted stack, whose ESP may carry an upper half), must not use string instructions (the
# direction flag is the interrupted code's) and must call nothing.
execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} ${ELF} failed")
endif()
string(REGEX MATCHALL
  "[^\n]*(get_pc_thunk|_GLOBAL_OFFSET_TABLE_|__[a-z]+[dt]i3|__stack_chk|__cxa_|_Unwind_|__gxx_personality)[^\n]*"
  forbidden "${symbols}")
if(forbidden)
  string(REPLACE ";" "\n  " forbidden "${forbidden}")
  message(FATAL_ERROR "${ELF} holds what the DOS build must not:\n  ${forbidden}")
endif()

if(NOT HANDLER)
  return()
endif()
execute_process(COMMAND ${OBJDUMP} -d -M i8086,suffix --no-show-raw-insn
                        --disassemble=${HANDLER} ${ELF}
                OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} ${ELF} failed")
endif()
# The instruction lines: "  189:<tab>movl   0x1044,%eax".
string(REGEX MATCHALL "\n +[0-9a-f]+:\t[^\n]*" instructions "${listing}")
if(NOT instructions)
  message(FATAL_ERROR "${ELF} has no function ${HANDLER}")
endif()
set(bad)
foreach(line ${instructions})
  string(REGEX REPLACE "^\n +[0-9a-f]+:\t" "" line "${line}")
  # The operand that an instruction writes is its last one (AT&T order).
  string(REGEX REPLACE "^[a-z]+ +" "" operands "${line}")
  string(REGEX REPLACE ".*," "" written "${operands}")
  if(line MATCHES "^(call|lcall|push|pop|enter|leave|int|sti|rep|lods|scas|cmps|outs)"
     OR line MATCHES "^(movs|stos|ins)[bwl]?( |$)"
     OR line MATCHES "%(e?sp|e?bp)[),]" OR line MATCHES "\\(%e?[sb]p"
     OR line MATCHES "%[ecdgs]s:"
     OR (line MATCHES "^(mov|add|sub|inc|dec|and|or|xor|not|neg|shl|shr|sar|lea|movz|movs|xchg|adc|sbb|set|pop)"
         AND written MATCHES "^%(e?[bc]x|[bc][lh]|e?si|e?di|e?bp|e?sp|[ecdgs]s)$"))
    list(APPEND bad "${line}")
  endif()
endforeach()
if(bad)
  string(REPLACE ";" "\n  " bad "${bad}")
  message(FATAL_ERROR "${HANDLER} in ${ELF} does what its interrupt entry does not allow for "
                      "(see hardware/dos/interrupt_entry.S):\n  ${bad}")
endif()
