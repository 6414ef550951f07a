# Where `cmake --install` (and so the Debian packages) put the deliverables:
# the appliance's own tree under /nolt, the API library in the system's
# library directory, and the simulator set-up's tools under the prefix.
#
#   /nolt/bin/          apiserver, pcprog, pcstatus, nodelink, pubsite and metricsd
#                       (unless configured with -DAPPLIANCE_METRICSD=OFF)
#   /nolt/              the record commands shmem_save, shmem_default, shmem_init
#   /nolt/api/          schema.json, the API server's working directory
#   /nolt/webconsole/   the web console's static files, with the third-party ones
#                       it serves (tools/install_webconsole.sh)
#   /etc/nginx/sites-available/appliance   the reverse proxy's site
#   <libdir>/           libapicore.so.0 (with its version and SONAME link)
#   <prefix>/bin/       molvosim and nodesim (component "simulator")
#   <prefix>/share/appliance/python/   records.py, the byte formats nodesim
#                       speaks (component "simulator")
#
# Components: "appliance", "libapicore" and "simulator".
include(GNUInstallDirs)

set(APPLIANCE_NOLT_DIR "/nolt" CACHE PATH "The appliance's own tree (programs, record commands, schema)")
set(APPLIANCE_NGINX_SITE_DIR "/etc/nginx/sites-available" CACHE PATH "Where the reverse proxy's site goes")
set(APPLIANCE_SSL_DIR "/etc/nginx/ssl" CACHE PATH "The live certificates the reverse proxy serves")
set(APPLIANCE_API_DIR "${APPLIANCE_NOLT_DIR}/api")
set(APPLIANCE_WEBCONSOLE_DIR "${APPLIANCE_NOLT_DIR}/webconsole")

# The installed programs find libapicore in the system's library directory.
set(CMAKE_SKIP_INSTALL_RPATH ON)

foreach(program apiserver pcprog pcstatus nodelink pubsite metricsd)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${APPLIANCE_NOLT_DIR}/bin COMPONENT appliance)
  endif()
endforeach()
foreach(cmd save default init)
  if(TARGET shmem_${cmd})
    install(TARGETS shmem_${cmd} RUNTIME DESTINATION ${APPLIANCE_NOLT_DIR} COMPONENT appliance)
  endif()
endforeach()
if(TARGET apicore)
  # No headers are installed, so no development link either.
  install(TARGETS apicore LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libapicore NAMELINK_SKIP)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/libapicore/schema/schema.json
        DESTINATION ${APPLIANCE_API_DIR} COMPONENT appliance)
install(CODE "execute_process(COMMAND sh ${CMAKE_SOURCE_DIR}/tools/install_webconsole.sh ${CMAKE_SOURCE_DIR}
                                \"\$ENV{DESTDIR}${APPLIANCE_WEBCONSOLE_DIR}\" COMMAND_ERROR_IS_FATAL ANY)"
        COMPONENT appliance)

# The reverse proxy's site: plain HTTP on port 80 and TLS on 443 with the
# device certificate, /api forwarded to the API server, the console beside it.
set(SITE_LISTEN "80")
set(SITE_TLS_LISTEN "443")
set(SITE_API "127.0.0.1:8888")
set(SITE_METRICS "127.0.0.1:9120")
set(SITE_SSL "${APPLIANCE_SSL_DIR}")
set(SITE_WEBROOT "${APPLIANCE_WEBCONSOLE_DIR}")
configure_file(${CMAKE_SOURCE_DIR}/tools/nginx/site.conf.in ${CMAKE_BINARY_DIR}/nginx-site/appliance @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/nginx-site/appliance
        DESTINATION ${APPLIANCE_NGINX_SITE_DIR} COMPONENT appliance)

if(TARGET molvosim)
  install(TARGETS molvosim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT simulator)
endif()
install(PROGRAMS ${CMAKE_SOURCE_DIR}/tools/nodesim/nodesim.py
        DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME nodesim COMPONENT simulator)
install(FILES ${CMAKE_SOURCE_DIR}/tools/formats/records.py
        DESTINATION ${CMAKE_INSTALL_DATADIR}/appliance/python COMPONENT simulator)
