################################################################################
#
# tempcomp
#
################################################################################

TEMPCOMP_VERSION = 1.0.0
# The checkout this file lies in (deploy/buildroot/ as a BR2_EXTERNAL tree). Copied into
# Buildroot's package/tempcomp/ instead, set TEMPCOMP_SITE to the project's release or
# repository (TEMPCOMP_SITE_METHOD = git).
TEMPCOMP_SITE = $(BR2_EXTERNAL_TEMPCOMP_PATH)/../..
TEMPCOMP_SITE_METHOD = local
TEMPCOMP_LICENSE = PROPRIETARY
TEMPCOMP_LICENSE_FILES = packaging/copyright

# Buildroot's skeleton has the www-data user and group that lighttpd and the programs
# run as; the paths follow from the /usr prefix (/etc, /var, /usr/lib/cgi-bin).
TEMPCOMP_CONF_OPTS = \
	-DTEMPCOMP_HTTP_USER=www-data \
	-DTEMPCOMP_HTTP_GROUP=www-data

# A static C library, or a glibc older than 2.34 on the device: link the programs static.
ifeq ($(BR2_STATIC_LIBS),y)
TEMPCOMP_CONF_OPTS += -DTEMPCOMP_STATIC=ON
endif

$(eval $(cmake-package))
