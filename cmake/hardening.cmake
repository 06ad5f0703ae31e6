# Debian's hardening flags, as `dpkg-buildflags` gives them with every
# hardening feature on (DEB_BUILD_MAINT_OPTIONS=hardening=+all), keeping only
# the hardening options: optimisation, debug information and prefix maps stay
# the build type's. Without dpkg-buildflags, the same options as Debian 12
# gives them.
set(_hardening_compile -fstack-protector-strong -Wformat -Werror=format-security)
set(_hardening_preprocess -D_FORTIFY_SOURCE=2)
set(_hardening_link -Wl,-z,relro -Wl,-z,now)
find_program(QXA_DPKG_BUILDFLAGS dpkg-buildflags)
if(QXA_DPKG_BUILDFLAGS)
  set(_keep "^(-fstack-protector|-fstack-clash|-fcf-protection|-Wformat|-Werror=format|-D_FORTIFY_SOURCE|-Wl,-z,)")
  foreach(kind CXXFLAGS CPPFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            ${QXA_DPKG_BUILDFLAGS} --get ${kind}
                    OUTPUT_VARIABLE _flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      continue()
    endif()
    separate_arguments(_flags UNIX_COMMAND "${_flags}")
    list(FILTER _flags INCLUDE REGEX "${_keep}")
    if(kind STREQUAL "CXXFLAGS")
      set(_hardening_compile ${_flags})
    elseif(kind STREQUAL "CPPFLAGS")
      set(_hardening_preprocess ${_flags})
    else()
      set(_hardening_link ${_flags})
    endif()
  endforeach()
endif()
# FORTIFY needs optimisation; a Debug build gets the rest.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  list(FILTER _hardening_preprocess EXCLUDE REGEX "^-D_FORTIFY_SOURCE")
endif()
add_compile_options(${_hardening_compile} ${_hardening_preprocess})
add_link_options(${_hardening_link})
# Executables are linked as PIE (the libraries are position-independent anyway).
include(CheckPIESupported)
check_pie_supported()
message(STATUS "Hardening: ${_hardening_compile} ${_hardening_preprocess} ${_hardening_link}")
