# cmake -P script: copies resources/ into the bundle's Contents/Resources,
# leaving out the build's own files.
file(COPY ${SRC}/ DESTINATION ${DST}
  PATTERN "CMakeLists.txt" EXCLUDE
  PATTERN "Info.plist.in" EXCLUDE
  PATTERN "node_modules" EXCLUDE)
