/* The build's version data and the maker's name, in one place. Plain C
   preprocessor definitions only: the Windows resource script includes this
   file as well as the C++ code. */
#ifndef DZ_APP_VERSION_H
#define DZ_APP_VERSION_H

#define DZ_PRODUCT_NAME "Dazorude Zovadeveruvir"

#define DZ_VERSION_MAJOR 2
#define DZ_VERSION_MINOR 0
#define DZ_VERSION_BUGFIX 0
#define DZ_VERSION_NONRELEASE 3
/* 0 development, 1 alpha, 2 beta, 3 final */
#define DZ_VERSION_STAGE 3

#define DZ_VERSION_TEXT "2.0"
#define DZ_FILE_VERSION_TEXT "2.0.0.3"
#define DZ_DESCRIPTION_TEXT "Dazorude Zovadeveruvir 2.0"
#define DZ_RELEASE_TEXT "Final"

#define DZ_MAKER_NAME "VEK Ziroduvi"
/* UTF-8 text: the resource script declares code page 65001 to match, and
   MSVC compiles with /utf-8. */
#define DZ_COPYRIGHT_TEXT "Copyright © 2026 VEK Ziroduvi"

#endif
