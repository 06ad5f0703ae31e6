# The parts of the tree a developer may configure (QXA_PARTS), and what each
# needs besides itself. A part named by a folder brings every part below it:
# "platform" holds "platform/nimrelay".
set(QXA_PART_NEEDS_platform/qxa_core platform/slb platform/fdio)
set(QXA_PART_NEEDS_platform/nimrelay platform/fdio)
set(QXA_PART_NEEDS_update platform/nimrelay)
set(QXA_PART_NEEDS_hcengine platform/fdio)
set(QXA_PART_NEEDS_qxa/apps/qxa platform/qxa_core platform/slb)
set(QXA_PART_NEEDS_bench platform copyquery hcengine update qxa/apps/qxa)
set(QXA_PARTS_WITH_NEEDS platform/qxa_core platform/nimrelay update hcengine qxa/apps/qxa bench)

# Whether `part` is configured by `parts`: named itself or by a folder above it.
function(_qxa_part_present part parts out)
  foreach(given ${parts})
    string(FIND "${part}/" "${given}/" at)
    if(at EQUAL 0)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# Sets `out` to a message naming each part that `parts` brings and whose need
# `parts` leaves out; empty when nothing is missing.
function(qxa_missing_parts parts out)
  set(missing "")
  foreach(part ${QXA_PARTS_WITH_NEEDS})
    _qxa_part_present(${part} "${parts}" brought)
    if(NOT brought)
      continue()
    endif()
    foreach(need ${QXA_PART_NEEDS_${part}})
      _qxa_part_present(${need} "${parts}" present)
      if(NOT present)
        string(APPEND missing "\"${part}\" needs \"${need}\", which QXA_PARTS leaves out. ")
      endif()
    endforeach()
  endforeach()
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()
