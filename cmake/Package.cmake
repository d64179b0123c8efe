# The Debian package: `cmake --build build --target package` writes kelmsigner_<version>_amd64.deb
# with both programs, the desktop entry and icon (installed in CMakeLists.txt), the manual pages
# and the bash completion made from kelmsign's help texts, and the files Debian policy asks for in
# /usr/share/doc/kelmsigner (copyright, changelog).
set(KELM_PACKAGE_MAINTAINER "KelmSigner maintainers <maintainers@kelmsigner.example>"
  CACHE STRING "Maintainer field of the Debian package")

# Manual pages and completion are written from the built kelmsign, so they list exactly the
# commands and options it has.
set(kelm_docs ${CMAKE_BINARY_DIR}/package-docs)
configure_file(${PROJECT_SOURCE_DIR}/data/debian/changelog.in ${kelm_docs}/changelog @ONLY)
add_custom_command(
  OUTPUT ${kelm_docs}/kelmsign.1.gz ${kelm_docs}/kelmsigner.1.gz ${kelm_docs}/kelmsign
    ${kelm_docs}/changelog.gz
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/make-help-docs.sh $<TARGET_FILE:kelmsign> ${kelm_docs}
  # -n: no name or time stamp inside, so the same sources give the same package.
  COMMAND gzip -9nf ${kelm_docs}/kelmsign.1 ${kelm_docs}/kelmsigner.1
  COMMAND gzip -9nc ${kelm_docs}/changelog > ${kelm_docs}/changelog.gz
  DEPENDS kelmsign ${PROJECT_SOURCE_DIR}/scripts/make-help-docs.sh ${kelm_docs}/changelog
  VERBATIM)
add_custom_target(kelm_package_docs ALL DEPENDS ${kelm_docs}/kelmsign.1.gz
  ${kelm_docs}/kelmsigner.1.gz ${kelm_docs}/kelmsign ${kelm_docs}/changelog.gz)
install(FILES ${kelm_docs}/kelmsign.1.gz ${kelm_docs}/kelmsigner.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${kelm_docs}/kelmsign DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${PROJECT_SOURCE_DIR}/data/debian/copyright ${kelm_docs}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kelmsigner)
install(FILES ${PROJECT_SOURCE_DIR}/data/debian/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME kelmsigner)
# A stripped install (the package's) also drops the compiler's version notes, as dh_strip does.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(program kelmsign kelmsigner)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\"
        COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelmsigner)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The KelmSigner developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sign files with XAdES, CAdES and PAdES signatures")
set(CPACK_PACKAGE_DESCRIPTION
  "KelmSigner signs a file with an advanced electronic signature: XAdES for\n"
  "XML, CAdES (CMS) for any file and PAdES for PDF, with a key from PEM files,\n"
  "a PKCS#12 file or a PKCS#11 token, and verifies such signatures. It has a\n"
  "window (kelmsigner) and a command line (kelmsign) that also makes keys,\n"
  "certificate requests and certificates.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KELM_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps sees only what the programs link; libcurl is opened with dlopen at the first
# HTTP request, by the name of its GnuTLS build (src/asn1/HttpClient.cpp).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl3-gnutls")
set(CPACK_STRIP_FILES ON)
include(CPack)
