# What `cmake --install` puts in place, and the Debian package of the same
# files (`cpack -G DEB`): the program, an example configuration, the man page
# and a systemd user unit.
include(GNUInstallDirs)

if(TARGET wardline)
  install(TARGETS wardline RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/config/default.yaml DESTINATION ${CMAKE_INSTALL_DATADIR}/wardline
        RENAME wardline.yaml)
install(FILES ${PROJECT_SOURCE_DIR}/docs/wardline.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The unit names the program by its installed path, which is known only when
# installing (cpack installs under its own prefix).
install(CODE "
  set(WARDLINE_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/wardline.service.in\"
                 \"${PROJECT_BINARY_DIR}/packaging/wardline.service\" @ONLY)
  file(INSTALL \"${PROJECT_BINARY_DIR}/packaging/wardline.service\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\")
")

set(CPACK_PACKAGE_NAME wardline)
set(CPACK_PACKAGE_VENDOR "wardline")
set(CPACK_PACKAGE_CONTACT "wardline developers <wardline@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Local LLM preprocessor: a chat-completions proxy that keeps simple requests local")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Runtime library dependencies from the program's own links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
