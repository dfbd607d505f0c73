# Makevars for a build with AddressSanitizer and UndefinedBehaviorSanitizer (R_MAKEVARS_USER):
# any undefined behaviour aborts, so that no report can pass unnoticed.
SAN = -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
CXX17FLAGS = -g -O1 $(SAN)
SHLIB_CXX17LDFLAGS = -shared $(SAN)
