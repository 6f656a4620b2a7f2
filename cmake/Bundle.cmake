# The bundle: the folder an update replaces as a whole and the release tool packs.
#
# quenlo_icons(): the hicolor icon set, made from the master SVG with rsvg-convert, in
#   ${QUENLO_ICONS_DIR}/hicolor/<size>x<size>/apps and .../scalable/apps; target
#   quenlo-icons. The compiled-in window icon is made from the same art (app/).
# quenlo_add_bundle(<target> PROGRAM <exe target> VERSION <v> DIR <folder>): assembles
#   <folder> (program, marker saying "updates": "self", share/) from a built program.
#   PROGRAM_FILE <file> instead of PROGRAM takes a file made by a custom command, and
#   NO_STRIP copies it as it is (a deliberately damaged program cannot be stripped).
#   Beside the program goes the update fetcher (target quenlo-fetch), stripped the same way.

set(QUENLO_ICON_SVG "${CMAKE_SOURCE_DIR}/app/resources/icons/com.quenlo.desktop.svg")
# The launcher entry names the program's link scheme, a build setting.
set(QUENLO_DESKTOP_ENTRY "${CMAKE_BINARY_DIR}/generated/com.quenlo.desktop.desktop")
configure_file("${CMAKE_SOURCE_DIR}/app/resources/com.quenlo.desktop.desktop.in"
               "${QUENLO_DESKTOP_ENTRY}" @ONLY)
set(QUENLO_METAINFO_IN "${CMAKE_SOURCE_DIR}/app/resources/com.quenlo.desktop.metainfo.xml.in")
set(QUENLO_ICONS_DIR "${CMAKE_BINARY_DIR}/icons")
set(QUENLO_ICON_SIZES 16 24 32 48 64 128 256 512)

find_program(QUENLO_RSVG_CONVERT rsvg-convert REQUIRED)

# The platform key of this build: "linux-" + the processor name the update manifest uses.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _arch)
if(_arch STREQUAL "amd64")
  set(_arch x86_64)
elseif(_arch STREQUAL "arm64")
  set(_arch aarch64)
endif()
set(QUENLO_PLATFORM_KEY "linux-${_arch}")

# The release date in the metainfo: the build's, or SOURCE_DATE_EPOCH's for a
# reproducible build.
string(TIMESTAMP QUENLO_RELEASE_DATE "%Y-%m-%d" UTC)

function(quenlo_icons)
  set(outputs)
  foreach(size ${QUENLO_ICON_SIZES})
    set(dir "${QUENLO_ICONS_DIR}/hicolor/${size}x${size}/apps")
    set(png "${dir}/com.quenlo.desktop.png")
    add_custom_command(
      OUTPUT "${png}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
      COMMAND ${QUENLO_RSVG_CONVERT} --width ${size} --height ${size} --format png
              --output "${png}" "${QUENLO_ICON_SVG}"
      DEPENDS "${QUENLO_ICON_SVG}"
      COMMENT "Icon ${size}x${size}")
    list(APPEND outputs "${png}")
  endforeach()
  set(svg "${QUENLO_ICONS_DIR}/hicolor/scalable/apps/com.quenlo.desktop.svg")
  add_custom_command(
    OUTPUT "${svg}"
    COMMAND ${CMAKE_COMMAND} -E copy "${QUENLO_ICON_SVG}" "${svg}"
    DEPENDS "${QUENLO_ICON_SVG}")
  list(APPEND outputs "${svg}")
  add_custom_target(quenlo-icons ALL DEPENDS ${outputs})
  set(QUENLO_ICON_FILES ${outputs} PARENT_SCOPE)
endfunction()

function(quenlo_add_bundle target)
  cmake_parse_arguments(ARG "NO_STRIP" "PROGRAM;PROGRAM_FILE;VERSION;DIR" "" ${ARGN})
  if(ARG_PROGRAM_FILE)
    set(program_file "${ARG_PROGRAM_FILE}")
    set(program_dep "${ARG_PROGRAM_FILE}")
  else()
    set(program_file "$<TARGET_FILE:${ARG_PROGRAM}>")
    set(program_dep ${ARG_PROGRAM})
  endif()
  set(strip "${CMAKE_STRIP}")
  if(ARG_NO_STRIP)
    set(strip "")
  endif()
  set(fetcher_file "$<TARGET_FILE:quenlo-fetch>")
  set(QUENLO_BUNDLE_VERSION "${ARG_VERSION}")
  set(metainfo "${CMAKE_BINARY_DIR}/generated/${target}/com.quenlo.desktop.metainfo.xml")
  configure_file("${QUENLO_METAINFO_IN}" "${metainfo}" @ONLY)
  set(stamp "${CMAKE_BINARY_DIR}/generated/${target}/assembled.stamp")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=${program_file} -DFETCHER=${fetcher_file} -DDIR=${ARG_DIR}
            -DVERSION=${ARG_VERSION} -DPLATFORM=${QUENLO_PLATFORM_KEY} -DUPDATES=self
            -DICONS=${QUENLO_ICONS_DIR}/hicolor -DDESKTOP=${QUENLO_DESKTOP_ENTRY}
            -DMETAINFO=${metainfo} -DSTRIP=${strip}
            -P ${CMAKE_SOURCE_DIR}/cmake/assemble_bundle.cmake
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
    DEPENDS ${program_dep} quenlo-fetch ${QUENLO_ICON_FILES} "${QUENLO_DESKTOP_ENTRY}" "${metainfo}"
            "${CMAKE_SOURCE_DIR}/cmake/assemble_bundle.cmake"
    COMMENT "Assembling the bundle ${ARG_DIR}")
  add_custom_target(${target} ALL DEPENDS "${stamp}")
  # The icon files are known only in the folder that made them; a bundle assembled
  # elsewhere waits for their target.
  add_dependencies(${target} quenlo-icons)
endfunction()
