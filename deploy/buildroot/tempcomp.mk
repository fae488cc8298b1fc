################################################################################
#
# tempcomp
#
################################################################################

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# The checkout this file lies in (deploy/buildroot/ as a BR2_EXTERNAL tree); the version is
# the CMake project's, the one place it is written. Copied into Buildroot's package/tempcomp/
# instead, set TEMPCOMP_VERSION and TEMPCOMP_SITE to a release and delete TEMPCOMP_SITE_METHOD
# (a local method would copy the URL as a folder), or set it to git for a tag.
TEMPCOMP_SITE = $(BR2_EXTERNAL_TEMPCOMP_PATH)/../..
TEMPCOMP_SITE_METHOD = local
TEMPCOMP_VERSION = $(shell sed -n 's/^project.tempcomp VERSION \([0-9.]*\).*/\1/p' $(TEMPCOMP_SITE)/CMakeLists.txt)
TEMPCOMP_LICENSE = Apache-2.0
TEMPCOMP_LICENSE_FILES = LICENSE

# Buildroot copies a local site with rsync: only what the build reads, never the checkout's
# build trees, test output or device userland (those are at its top, as build*/ folders).
TEMPCOMP_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS = \
	--include=/CMakeLists.txt --include=/LICENSE \
	--include=/agent_sim/ --include=/bench/ --include=/cmake/ --include=/deploy/ \
	--include=/shared/ --include=/tempcomp_get/ --include=/tempcomp_set/ --include=/www/ \
	--exclude=/deploy/buildroot/ --exclude=/deploy/yocto/ --exclude='/*'

# Buildroot's skeleton has the www-data user and group that lighttpd and the programs
# run as; the paths follow from the /usr prefix (/etc, /var, /usr/lib/cgi-bin).
TEMPCOMP_CONF_OPTS = \
	-DTEMPCOMP_HTTP_USER=www-data \
	-DTEMPCOMP_HTTP_GROUP=www-data

# The programs need glibc 2.34 or later; on musl they are linked static (its libstdc++ and
# libc.a are in every musl toolchain), lighttpd stays dynamic.
ifeq ($(BR2_TOOLCHAIN_USES_MUSL),y)
TEMPCOMP_CONF_OPTS += -DTEMPCOMP_STATIC=ON
endif

# CMake stages the init scripts as /etc/init.d/tempcomp-web and tempcomp-web-first-start,
# and the units under /usr/lib/systemd/system. Buildroot's rcS runs only /etc/init.d/S??*:
# for BusyBox init and SysV init the scripts go there, the first start before Buildroot's
# own S50lighttpd (which may serve the page through the snippet), the server after S40network. systemctl preset-all enables the units
# when systemd is the init system; without it they are of no use and go.
define TEMPCOMP_INSTALL_INIT_SYSV
	$(INSTALL) -D -m 0755 $(TEMPCOMP_BUILDDIR)/deploy/service/tempcomp-web-first-start.init \
		$(TARGET_DIR)/etc/init.d/S45tempcomp-web-first-start
	$(INSTALL) -D -m 0755 $(TEMPCOMP_BUILDDIR)/deploy/service/tempcomp-web.init \
		$(TARGET_DIR)/etc/init.d/S50tempcomp-web
endef

define TEMPCOMP_INSTALL_INIT_SYSTEMD
	$(INSTALL) -D -m 0644 $(TEMPCOMP_BUILDDIR)/deploy/service/tempcomp-web.service \
		$(TARGET_DIR)/usr/lib/systemd/system/tempcomp-web.service
	$(INSTALL) -D -m 0644 $(TEMPCOMP_BUILDDIR)/deploy/service/tempcomp-web-first-start.service \
		$(TARGET_DIR)/usr/lib/systemd/system/tempcomp-web-first-start.service
	$(INSTALL) -D -m 0644 $(TEMPCOMP_BUILDDIR)/deploy/service/tempcomp.tmpfiles \
		$(TARGET_DIR)/usr/lib/tmpfiles.d/tempcomp.conf
endef

define TEMPCOMP_REMOVE_UNUSED_INIT
	$(RM) $(TARGET_DIR)/etc/init.d/tempcomp-web $(TARGET_DIR)/etc/init.d/tempcomp-web-first-start
	$(if $(BR2_INIT_SYSTEMD),,\
		$(RM) $(TARGET_DIR)/usr/lib/systemd/system/tempcomp-web.service \
			$(TARGET_DIR)/usr/lib/systemd/system/tempcomp-web-first-start.service \
			$(TARGET_DIR)/usr/lib/tmpfiles.d/tempcomp.conf)
endef
TEMPCOMP_POST_INSTALL_TARGET_HOOKS += TEMPCOMP_REMOVE_UNUSED_INIT

$(eval $(cmake-package))
