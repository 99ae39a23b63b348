# Refuses a linked DOS program that carries what cannot work in real mode under our runtime:
# position-independent code (its PC thunks and GOT), calls into libgcc (64-bit division and
# the like), stack-protector or constructor machinery. ld has already refused any undefined
# symbol. Run as: cmake -DNM=nm -DELF=program.elf -P check_program.cmake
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
