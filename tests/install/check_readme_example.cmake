# SPDX-License-Identifier: MIT
# Compiles the README's C example (its first ```c block) against the public
# headers, so that it cannot drift from them.
file(READ ${README} text)
string(FIND "${text}" "```c\n" start)
if(start LESS 0)
  message(FATAL_ERROR "no C example in ${README}")
endif()
math(EXPR start "${start} + 5")
string(SUBSTRING "${text}" ${start} -1 rest)
string(FIND "${rest}" "```" end)
string(SUBSTRING "${rest}" 0 ${end} example)
file(WRITE ${WORK}/readme_example.c "${example}")
execute_process(COMMAND ${CC} -std=c99 -Wall -Wextra -Werror -pedantic -I${INCLUDE} -c ${WORK}/readme_example.c
  -o ${WORK}/readme_example.o RESULT_VARIABLE failed ERROR_VARIABLE log)
if(failed)
  message(FATAL_ERROR "the README's C example does not compile:\n${log}")
endif()
