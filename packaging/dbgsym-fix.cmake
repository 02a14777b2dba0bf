# cpack post-build script: brings the -dbgsym packages that CPack's DEB generator writes
# into the shape Debian's own have. CPack lists the build directory's absolute paths in
# their md5sums, and gives them no doc directory; each is rebuilt here with md5sums of its
# own files and /usr/share/doc/<name>-dbgsym a link to the doc directory of the package it
# depends on (copyright and changelog live there). CPACK_PACKAGE_FILES: what cpack wrote.
foreach(ddeb ${CPACK_PACKAGE_FILES})
  if(NOT ddeb MATCHES "\\.ddeb$")
    continue()
  endif()
  set(tree ${ddeb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${ddeb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND dpkg-deb -f ${ddeb} Package OUTPUT_VARIABLE name
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "-dbgsym$" "" main ${name})
  file(MAKE_DIRECTORY ${tree}/usr/share/doc)
  file(CREATE_LINK ${main} ${tree}/usr/share/doc/${name} SYMBOLIC)
  file(GLOB_RECURSE debug_files RELATIVE ${tree} ${tree}/usr/*.debug)
  list(SORT debug_files)
  set(sums "")
  foreach(f ${debug_files})
    file(CHMOD ${tree}/${f} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(MD5 ${tree}/${f} sum)
    string(APPEND sums "${sum}  ${f}\n")
  endforeach()
  file(WRITE ${tree}/DEBIAN/md5sums "${sums}")
  file(CHMOD ${tree}/DEBIAN/md5sums PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b ${tree} ${ddeb}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
