# Build step of the target image: the OCI image archive ARCHIVE, made with
# umoci (the layer and the configuration) and skopeo (the archive), no
# daemon. Its one layer holds /usr/bin/tcp-echo-server and
# /usr/bin/tcp-echo-client, installed stripped from BUILD_DIR as the
# packages have them, and nothing else: static programs need no other file.
# Every time in it is the newest changelog entry's (or SOURCE_DATE_EPOCH's,
# when set) and every file is root's, so that the same sources give the same
# image digest.
# Arguments (-D): BUILD_DIR, WORK_DIR, ARCHIVE, VERSION, ARCHITECTURE (amd64,
# arm64), SOURCE_URL, CHANGELOG, UMOCI, SKOPEO, DPKG_PARSECHANGELOG.

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(COMMAND ${DPKG_PARSECHANGELOG} -l ${CHANGELOG} -S Timestamp
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()
if(NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "No time for the image: '${epoch}'")
endif()
set(ENV{SOURCE_DATE_EPOCH} ${epoch})
string(TIMESTAMP created "%Y-%m-%dT%H:%M:%SZ" UTC)

set(root ${WORK_DIR}/root)
set(layout ${WORK_DIR}/layout)
file(REMOVE_RECURSE ${WORK_DIR} ${ARCHIVE})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --component programs --strip --prefix ${root}/usr
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
# The layer's times are the files' own.
execute_process(COMMAND touch -h -d @${epoch} ${root}/usr ${root}/usr/bin ${root}/usr/bin/tcp-echo-server
                        ${root}/usr/bin/tcp-echo-client COMMAND_ERROR_IS_FATAL ANY)

# --rootless: the layer's files are root's (0:0) whoever builds it.
set(image ${layout}:tcp-echo)
foreach(step
    "init;--layout;${layout}"
    "new;--image;${image}"
    "insert;--rootless;--image;${image};--history.created;${created};--history.created_by;tcp-echo ${VERSION} programs;${root}/usr;/usr"
    "config;--image;${image};--no-history;--created;${created};--os;linux;--architecture;${ARCHITECTURE};--config.entrypoint;/usr/bin/tcp-echo-server;--config.user;65534:65534;--config.stopsignal;SIGTERM;--config.label;org.opencontainers.image.version=${VERSION};--config.label;org.opencontainers.image.licenses=MIT;--config.label;org.opencontainers.image.source=${SOURCE_URL}"
    # The blobs that the steps above replaced.
    "gc;--layout;${layout}")
  execute_process(COMMAND ${UMOCI} ${step} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
execute_process(COMMAND ${SKOPEO} copy --quiet oci:${image} oci-archive:${ARCHIVE}:tcp-echo:${VERSION}
                COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "The image: ${ARCHIVE}")
