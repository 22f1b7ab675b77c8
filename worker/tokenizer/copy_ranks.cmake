# cmake -DSOURCE=<ranks file> -DEXPECTED=<sha256> -DOUTPUT=<copy> -P copy_ranks.cmake
# Copies the cl100k_base ranks file for embedding, after checking that it is
# exactly the file the tokenizer was written against.
if(NOT EXISTS "${SOURCE}")
  message(FATAL_ERROR "cl100k_base ranks not found at ${SOURCE}: run scripts/install-deps (npm install in ui/)")
endif()
file(SHA256 "${SOURCE}" actual)
if(NOT actual STREQUAL EXPECTED)
  message(FATAL_ERROR "cl100k_base ranks at ${SOURCE} have SHA-256 ${actual}, expected ${EXPECTED}")
endif()
file(COPY_FILE "${SOURCE}" "${OUTPUT}" ONLY_IF_DIFFERENT)
