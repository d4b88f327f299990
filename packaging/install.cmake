# What `cmake --install` puts on a Linux desktop.
install(TARGETS wren-usb RUNTIME DESTINATION bin)
