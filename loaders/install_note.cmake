# SPDX-License-Identifier: MIT
# Run by `cmake --install` after a desktop loader is copied: says plainly
# whether the toolkit will find it there. Set by install(CODE) before it:
#   TGAFILTER_NOTE_WHAT     what was installed ("the gdk-pixbuf loader")
#   TGAFILTER_NOTE_DIR      where, relative to the installation prefix or absolute
#   TGAFILTER_NOTE_SCANNED  the folder the toolkit itself reads
#   TGAFILTER_NOTE_FOUND    what to do when it is that folder
#   TGAFILTER_NOTE_ELSEWHERE  what to do when it is not
set(note_dir "${TGAFILTER_NOTE_DIR}")
if(NOT IS_ABSOLUTE "${note_dir}")
  set(note_dir "${CMAKE_INSTALL_PREFIX}/${note_dir}")
endif()
file(TO_CMAKE_PATH "${note_dir}" note_dir)
file(TO_CMAKE_PATH "${TGAFILTER_NOTE_SCANNED}" note_scanned)
if(note_dir STREQUAL note_scanned)
  message(STATUS "${TGAFILTER_NOTE_WHAT} is in ${note_dir}: ${TGAFILTER_NOTE_FOUND}")
else()
  message(WARNING "${TGAFILTER_NOTE_WHAT} is installed in ${note_dir}, a folder the system does not scan "
    "(it reads ${note_scanned}). ${TGAFILTER_NOTE_ELSEWHERE}")
endif()
