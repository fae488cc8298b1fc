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

# The source: by default the checkout this layer lies in (deploy/yocto of it), built in
# place with externalsrc, so adding the layer needs no SRCREV. For a release, set
# TEMPCOMP_SRC_URI to the project's git URL and SRCREV to the release's commit (local.conf
# or a .bbappend).
TEMPCOMP_CHECKOUT := "${@os.path.normpath(os.path.join(d.getVar('THISDIR'), '..', '..', '..', '..'))}"
TEMPCOMP_SRC_URI ??= ""
SRC_URI = "${@'${TEMPCOMP_SRC_URI};destsuffix=tempcomp-src' if d.getVar('TEMPCOMP_SRC_URI') else ''}"
EXTERNALSRC ?= "${@'' if d.getVar('TEMPCOMP_SRC_URI') else d.getVar('TEMPCOMP_CHECKOUT')}"
# No oe-workdir and oe-logs links into the checkout.
EXTERNALSRC_SYMLINKS = ""
# From git: unpacked under UNPACKDIR (5.1 and later) or WORKDIR (5.0), in a folder of its
# own name. externalsrc sets S to the checkout.
S = "${@d.getVar('UNPACKDIR') or d.getVar('WORKDIR')}/tempcomp-src"

inherit cmake systemd update-rc.d ${@'' if d.getVar('TEMPCOMP_SRC_URI') else 'externalsrc'}

# No GoogleTest in the target's sysroot: the tests are built and run by the project itself.
EXTRA_OECMAKE = "\
    -DBUILD_TESTING=OFF \
    -DTEMPCOMP_HTTP_USER=www-data \
    -DTEMPCOMP_HTTP_GROUP=www-data \
"

# The standalone server: its units under systemd (the first-start step before it), its
# init script under SysV init. Each class removes the other's files from the package.
SYSTEMD_SERVICE:${PN} = "tempcomp-web.service tempcomp-web-first-start.service"
SYSTEMD_AUTO_ENABLE = "enable"
INITSCRIPT_PACKAGES = "${PN} ${PN}-first-start-init"
INITSCRIPT_NAME = "tempcomp-web"
INITSCRIPT_PARAMS = "defaults 90 10"
# The first-start step under SysV init, before whichever server serves the page (OE-core's
# lighttpd starts at 70): a script of its own in a package of its own, since update-rc.d
# registers one script a package. Without sysvinit the class leaves it out.
PACKAGES =+ "${PN}-first-start-init"
FILES:${PN}-first-start-init = "${sysconfdir}/init.d/tempcomp-web-first-start"
CONFFILES:${PN}-first-start-init = "${sysconfdir}/init.d/tempcomp-web-first-start"
INITSCRIPT_NAME:${PN}-first-start-init = "tempcomp-web-first-start"
INITSCRIPT_PARAMS:${PN}-first-start-init = "defaults 60"
RDEPENDS:${PN}-first-start-init = "${PN}"

# CMake puts the units in /usr/lib/systemd/system; the distro's unit folder is /lib/...
# without usrmerge, where the systemd class looks for them.
do_install:append() {
    if [ "${systemd_system_unitdir}" != "${prefix}/lib/systemd/system" ]; then
        install -d ${D}${systemd_system_unitdir}
        mv ${D}${prefix}/lib/systemd/system/*.service ${D}${systemd_system_unitdir}/
        rmdir ${D}${prefix}/lib/systemd/system ${D}${prefix}/lib/systemd
    fi
}

# The programs in /usr/lib/cgi-bin and the page in /usr/share/tempcomp; /etc and /usr/sbin
# are in the package by default.
FILES:${PN} += "${prefix}/lib/cgi-bin ${datadir}/tempcomp ${systemd_system_unitdir} ${prefix}/lib/tmpfiles.d"
# What an integrator edits: both configurations, the page's settings and the init script
# (only where the systemd class leaves it: no systemd).
CONFFILES:${PN} = "${sysconfdir}/tempcomp/lighttpd.conf \
                   ${sysconfdir}/lighttpd/conf-available/50-tempcomp.conf \
                   ${datadir}/tempcomp/www/settings.json \
                   ${@bb.utils.contains('DISTRO_FEATURES', 'systemd', '', '${sysconfdir}/init.d/tempcomp-web', d)} \
"

# lighttpd's modules that the configuration loads and that OE-core packages apart (one
# package per mod_*.so; access, alias, indexfile, redirect, rewrite, setenv and staticfile
# are built into the server), and the openssl command that tempcomp-web-setup runs. The
# set-up is for the first start (it makes a password), so it is not a post-install here:
# the units and the init script run it.
RDEPENDS:${PN} = "lighttpd \
    ${@bb.utils.contains('DISTRO_FEATURES', 'sysvinit', '${PN}-first-start-init', '', d)} \
    lighttpd-module-auth lighttpd-module-authn-file lighttpd-module-cgi \
    lighttpd-module-openssl \
    openssl-bin \
    coreutils \
    ${VIRTUAL-RUNTIME_base-utils} \
    ${@'' if d.getVar('VIRTUAL-RUNTIME_base-utils') == 'busybox' else 'gawk grep sed util-linux-logger'} \
"
# coreutils for tempcomp-web-setup's od -An -tx1 -N16 (the random password): OE-core's
# BusyBox is built without CONFIG_DESKTOP, and its od has none of those options. The
# scripts' other commands (sh, stat -c, mv -T, ln -T, mktemp, md5sum, awk, sed, grep,
# logger, sleep 0.1) are BusyBox's there; a distro whose base utilities are not BusyBox
# gets gawk, grep, sed and util-linux's logger.
