# Which QXA_PARTS configure and which name a missing part:
# cmake -P cmake/parts_test.cmake
include(${CMAKE_CURRENT_LIST_DIR}/parts.cmake)

function(_expect parts expected)
  qxa_missing_parts("${parts}" message)
  if(NOT "${message}" STREQUAL "${expected}")
    message(SEND_ERROR "QXA_PARTS=\"${parts}\": got [${message}], expected [${expected}]")
  endif()
endfunction()

_expect("platform;copyquery;hcengine;update;qxa/apps/qxa;bench" "")
_expect("platform" "")
_expect("copyquery" "")
_expect("platform/fdio;hcengine;copyquery" "")
_expect("hcengine" "\"hcengine\" needs \"platform/fdio\", which QXA_PARTS leaves out. ")
_expect("platform;update" "")
_expect("platform/fdio;platform/nimrelay;update" "")
_expect("platform/nimrelay" "\"platform/nimrelay\" needs \"platform/fdio\", which QXA_PARTS leaves out. ")
_expect("platform/fdio;platform/slb;platform/qxa_core;qxa/apps/qxa" "")
_expect("update" "\"update\" needs \"platform/nimrelay\", which QXA_PARTS leaves out. ")
_expect("platform/fdio;platform/qxa_core;update"
        "\"platform/qxa_core\" needs \"platform/slb\", which QXA_PARTS leaves out. \"update\" needs \"platform/nimrelay\", which QXA_PARTS leaves out. ")
_expect("platform/slb;platform/qxa_core" "\"platform/qxa_core\" needs \"platform/fdio\", which QXA_PARTS leaves out. ")
_expect("platform/slb;qxa/apps/qxa" "\"qxa/apps/qxa\" needs \"platform/qxa_core\", which QXA_PARTS leaves out. ")
_expect("platform;copyquery;hcengine;update;bench"
        "\"bench\" needs \"qxa/apps/qxa\", which QXA_PARTS leaves out. ")
# A look-alike name is not a folder above the part.
_expect("platform/nim;update" "\"update\" needs \"platform/nimrelay\", which QXA_PARTS leaves out. ")
