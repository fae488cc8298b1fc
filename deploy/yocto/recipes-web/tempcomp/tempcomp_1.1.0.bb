# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

SUMMARY = "Temperature-compensation web page and CGI programs of the environment monitor"
DESCRIPTION = "The device's temperature-compensation page, the CGI programs tempcomp_get \
and tempcomp_set, a lighttpd configuration for them (standalone with TLS, and a snippet \
for an existing lighttpd) and tempcomp-web-setup, which makes the TLS key and certificate, \
the log folder and the users file on the first start."
SECTION = "web"
LICENSE = "Apache-2.0"
LIC_FILES_CHKSUM = "file://LICENSE;md5=3b83ef96387f14655fc854ddc3c6bd57"

# Set TEMPCOMP_SRC_URI to the project's repository and SRCREV to the commit of this release
# (local.conf or a .bbappend), or build a checkout in place: INHERIT += "externalsrc" and
# EXTERNALSRC:pn-tempcomp = "/path/to/checkout".
TEMPCOMP_SRC_URI ??= "git://git.invalid/tempcomp.git;protocol=https;branch=main"
SRC_URI = "${TEMPCOMP_SRC_URI};destsuffix=tempcomp-src"
# Unpacked under UNPACKDIR (5.1 and later) or WORKDIR (5.0), in a folder of its own name.
S = "${@d.getVar('UNPACKDIR') or d.getVar('WORKDIR')}/tempcomp-src"

inherit cmake

# No GoogleTest in the target's sysroot: the tests are built and run by the project itself.
EXTRA_OECMAKE = "\
    -DBUILD_TESTING=OFF \
    -DTEMPCOMP_HTTP_USER=www-data \
    -DTEMPCOMP_HTTP_GROUP=www-data \
"

# The programs in /usr/lib/cgi-bin and the page in /usr/share/tempcomp; /etc and /usr/sbin
# are in the package by default.
FILES:${PN} += "${prefix}/lib/cgi-bin ${datadir}/tempcomp ${prefix}/lib/systemd ${prefix}/lib/tmpfiles.d"
CONFFILES:${PN} = "${sysconfdir}/tempcomp/lighttpd.conf \
                   ${sysconfdir}/lighttpd/conf-available/50-tempcomp.conf"

# lighttpd's modules that the configuration loads and that OE-core packages apart (one
# package per mod_*.so; access, alias, indexfile, redirect, rewrite, setenv and staticfile
# are built into the server), and the openssl command that tempcomp-web-setup runs. The
# set-up is for the first start (it makes a password), so it is not a post-install here:
# the image's first-boot service or the integrator runs it.
RDEPENDS:${PN} = "lighttpd \
    lighttpd-module-auth lighttpd-module-authn-file lighttpd-module-cgi \
    lighttpd-module-openssl \
    openssl-bin"
