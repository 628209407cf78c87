# cmake -DIN=<pem file> -DOUT=<c file> -P quenbycacerts_embed.cmake
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR length "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n"
       bytes "${bytes}")
file(WRITE ${OUT}.tmp
     "/* Generated from the built-in CA certificate file; do not edit. */\n"
     "#include <stdint.h>\n"
     "const char QuenbyCACertData[] = {\n${bytes}0x00};\n"
     "const int32_t QuenbyCACertDataLength = ${length};\n")
file(RENAME ${OUT}.tmp ${OUT})
