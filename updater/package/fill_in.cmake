# Copies IN to OUT with @PACKAGE@, @VERSION@, @MAINTAINER@ and @PRODUCT_NAME@
# filled in: cmake -DIN=… -DOUT=… -DPACKAGE=… -DVERSION=… -DMAINTAINER=… -DPRODUCT_NAME=… -P fill_in.cmake
configure_file(${IN} ${OUT} @ONLY)
