# Assembles one bundle folder from scratch: the program at its root, the marker, and
# under share/ the desktop entry, the icons and the metainfo. Run at build time:
#   cmake -DPROGRAM=... -DFETCHER=... -DDIR=... -DVERSION=... -DPLATFORM=... -DUPDATES=self
#         -DICONS=<hicolor folder> -DDESKTOP=... -DMETAINFO=... -DSTRIP=<strip or empty>
#         -P assemble_bundle.cmake
# The folder is rebuilt whole each time, so nothing of an earlier build lingers in it.
foreach(var PROGRAM FETCHER DIR VERSION PLATFORM UPDATES ICONS DESKTOP METAINFO)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "assemble_bundle.cmake needs -D${var}=")
  endif()
endforeach()

set(work "${DIR}.assembling")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}/share/applications" "${work}/share/metainfo")

# The program, and beside it the update fetcher (update/fetch_process.h). A shipped program
# carries no debugging sections and no symbol table, as Debian packages ship programs (and
# lintian demands).
foreach(pair "${PROGRAM}|quenlo" "${FETCHER}|quenlo-fetch")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 name)
  if(STRIP)
    execute_process(COMMAND "${STRIP}" --strip-unneeded --remove-section=.comment --remove-section=.note
                            -o "${work}/${name}" "${from}"
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "strip failed on ${from}")
    endif()
  else()
    file(COPY_FILE "${from}" "${work}/${name}")
  endif()
  file(CHMOD "${work}/${name}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
       GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

file(WRITE "${work}/quenlo-bundle.json"
  "{\n  \"id\": \"com.quenlo.desktop\",\n  \"version\": \"${VERSION}\",\n"
  "  \"platform\": \"${PLATFORM}\",\n  \"updates\": \"${UPDATES}\"\n}\n")
file(COPY_FILE "${DESKTOP}" "${work}/share/applications/com.quenlo.desktop.desktop")
file(COPY_FILE "${METAINFO}" "${work}/share/metainfo/com.quenlo.desktop.metainfo.xml")
file(COPY "${ICONS}" DESTINATION "${work}/share/icons")

file(REMOVE_RECURSE "${DIR}")
file(RENAME "${work}" "${DIR}")
