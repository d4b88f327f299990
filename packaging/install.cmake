# What `cmake --install` puts on a Linux desktop: the program, a menu entry
# that starts it as the user (the privileged steps go through udisks2), its
# AppStream description for software centres, and the icon in the hicolor
# theme.
include(GNUInstallDirs)

set(icon_dir ${CMAKE_BINARY_DIR}/icons)
set(icon_sizes 256 128 64 48 32 16)
set(icon_pngs "")
install(FILES ${CMAKE_SOURCE_DIR}/packaging/com.wrenlocal.usb.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(n ${icon_sizes})
  list(APPEND icon_pngs ${icon_dir}/${n}.png)
endforeach()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(OUTPUT ${icon_pngs} ${icon_dir}/wren-usb.ico
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/packaging/make_icons.py ${CMAKE_SOURCE_DIR}/packaging/wren-usb.svg ${icon_dir}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/make_icons.py ${CMAKE_SOURCE_DIR}/packaging/wren-usb.svg
  COMMENT "Drawing the icons"
  VERBATIM)
add_custom_target(wren_icons ALL DEPENDS ${icon_pngs})

install(TARGETS wren-usb RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The entry names the installed program by its full path, known only when
# installing (cmake --install --prefix).
install(CODE "
  set(WREN_BIN \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/wren-usb\")
  set(share \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}\")
  message(STATUS \"Installing: \${share}/applications/wren-usb.desktop\")
  configure_file(\"${CMAKE_SOURCE_DIR}/packaging/wren-usb.desktop.in\" \"\${share}/applications/wren-usb.desktop\" @ONLY)
")
install(FILES ${CMAKE_SOURCE_DIR}/packaging/com.wrenlocal.usb.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(n ${icon_sizes})
  install(FILES ${icon_dir}/${n}.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${n}x${n}/apps RENAME wren-usb.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/wren-usb.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
