# Writes a C++ source that defines a text file's bytes as a NUL-terminated array and its size:
# cmake -DINPUT=file -DOUTPUT=file.cpp -DSYMBOL=kName -DHEADER=c/header.h -P embed-text.cmake
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "#include \"${HEADER}\"\n\nconst char ${SYMBOL}Text[] = {\n${bytes}'\\0'};\nconst size_t ${SYMBOL}Size = ${size};\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
