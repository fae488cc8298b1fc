#!/usr/bin/python3

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

"""Sources deploy/buildroot/Config.in as Buildroot sources a BR2_EXTERNAL tree, with stand-ins
for the symbols it uses written as Buildroot defines them, and fails on any kconfig warning
(an unmet dependency of a selected symbol among them) in each toolchain case.

usage: kconfig_test.py SOURCE_DIR WORK_DIR
"""
import os
import sys

import kconfiglib

src, work = sys.argv[1], sys.argv[2]
external = os.path.join(src, "deploy", "buildroot")
os.makedirs(work, exist_ok=True)

# Buildroot's own definitions (toolchain/, Config.in, package/*/Config.in*), reduced to
# the types, dependencies and selects of the symbols the package's Config.in touches.
STANDINS = r'''
config BR2_USE_MMU
	bool "MMU support"
	default y

choice
	prompt "libraries"
	default BR2_SHARED_LIBS
config BR2_STATIC_LIBS
	bool "static only"
config BR2_SHARED_LIBS
	bool "shared only"
config BR2_SHARED_STATIC_LIBS
	bool "both static and shared"
endchoice

config BR2_TOOLCHAIN_HAS_THREADS
	bool
config BR2_USE_WCHAR
	bool
config BR2_TOOLCHAIN_USES_GLIBC
	bool
config BR2_TOOLCHAIN_USES_UCLIBC
	bool
config BR2_TOOLCHAIN_USES_MUSL
	bool
config BR2_INSTALL_LIBSTDCPP
	bool
config BR2_TOOLCHAIN_GCC_AT_LEAST_9
	bool
config BR2_TOOLCHAIN_GCC_AT_LEAST_10
	bool
	select BR2_TOOLCHAIN_GCC_AT_LEAST_9

config BR2_HOST_CMAKE_AT_LEAST_3_24
	bool
config BR2_HOST_CMAKE_AT_LEAST_3_25
	bool
	select BR2_HOST_CMAKE_AT_LEAST_3_24

config BR2_PACKAGE_OPENSSL
	bool "openssl support"
if BR2_PACKAGE_OPENSSL
choice
	prompt "ssl library"
config BR2_PACKAGE_LIBOPENSSL
	bool "openssl"
config BR2_PACKAGE_LIBRESSL
	bool "libressl"
	depends on BR2_TOOLCHAIN_HAS_THREADS
endchoice
endif
# package/libopenssl/Config.in and package/libressl/Config.in (sourced inside the choice)
config BR2_PACKAGE_LIBOPENSSL_BIN
	bool "openssl binary"
	depends on BR2_PACKAGE_LIBOPENSSL
config BR2_PACKAGE_LIBRESSL_BIN
	bool "openssl binary"
	depends on BR2_PACKAGE_LIBRESSL

config BR2_PACKAGE_LIGHTTPD
	bool "lighttpd"
	depends on BR2_USE_MMU # fork()
	depends on !BR2_STATIC_LIBS
if BR2_PACKAGE_LIGHTTPD
config BR2_PACKAGE_LIGHTTPD_OPENSSL
	bool "openssl support"
	select BR2_PACKAGE_OPENSSL
config BR2_PACKAGE_LIGHTTPD_PCRE
	bool "pcre support"
	select BR2_PACKAGE_PCRE2
config BR2_PACKAGE_LIGHTTPD_ZLIB
	bool "zlib support"
endif
config BR2_PACKAGE_PCRE2
	bool "pcre2"

# package/busybox/Config.in: the packages BusyBox also provides are shown with it off.
config BR2_PACKAGE_BUSYBOX
	bool "BusyBox"
	default y
config BR2_PACKAGE_BUSYBOX_SHOW_OTHERS
	bool "Show packages that are also provided by busybox"
	depends on BR2_PACKAGE_BUSYBOX
if !BR2_PACKAGE_BUSYBOX
config BR2_PACKAGE_BUSYBOX_SHOW_OTHERS
	default y
endif
config BR2_PACKAGE_COREUTILS
	bool "coreutils"
	depends on BR2_USE_WCHAR
	depends on BR2_USE_MMU # fork()
	depends on BR2_PACKAGE_BUSYBOX_SHOW_OTHERS
config BR2_PACKAGE_GREP
	bool "grep"
	depends on BR2_USE_WCHAR
	depends on BR2_PACKAGE_BUSYBOX_SHOW_OTHERS
config BR2_PACKAGE_SED
	bool "sed"
	depends on BR2_USE_WCHAR
	depends on BR2_PACKAGE_BUSYBOX_SHOW_OTHERS
config BR2_PACKAGE_GAWK
	bool "gawk"
	depends on BR2_USE_WCHAR
	depends on BR2_USE_MMU # fork()
	depends on BR2_PACKAGE_BUSYBOX_SHOW_OTHERS
menuconfig BR2_PACKAGE_UTIL_LINUX
	bool "util-linux"
if BR2_PACKAGE_UTIL_LINUX
config BR2_PACKAGE_UTIL_LINUX_LOGGER
	bool "logger"
	depends on BR2_USE_MMU # fork()
endif
'''

# case: (toolchain symbols set, "!SYMBOL" for one set to n, library choice, whether the package
# is offered: True, False with the comment saying why, None hidden with no comment as
# Buildroot hides what a system without an MMU cannot have)
TOOLCHAIN = ["BR2_INSTALL_LIBSTDCPP", "BR2_TOOLCHAIN_GCC_AT_LEAST_10", "BR2_TOOLCHAIN_HAS_THREADS",
             "BR2_USE_WCHAR"]
CASES = {
    "glibc": (TOOLCHAIN + ["BR2_TOOLCHAIN_USES_GLIBC"], "BR2_SHARED_LIBS", True),
    "glibc-shared-static": (TOOLCHAIN + ["BR2_TOOLCHAIN_USES_GLIBC"], "BR2_SHARED_STATIC_LIBS", True),
    "musl": (TOOLCHAIN + ["BR2_TOOLCHAIN_USES_MUSL"], "BR2_SHARED_LIBS", True),
    "static": (TOOLCHAIN + ["BR2_TOOLCHAIN_USES_GLIBC"], "BR2_STATIC_LIBS", False),
    "musl-static": (TOOLCHAIN + ["BR2_TOOLCHAIN_USES_MUSL"], "BR2_STATIC_LIBS", False),
    "uclibc": (TOOLCHAIN + ["BR2_TOOLCHAIN_USES_UCLIBC"], "BR2_SHARED_LIBS", False),
    "no-c++": (["BR2_TOOLCHAIN_GCC_AT_LEAST_10", "BR2_TOOLCHAIN_HAS_THREADS", "BR2_TOOLCHAIN_USES_GLIBC"], "BR2_SHARED_LIBS", False),
    "no-wchar": ([s for s in TOOLCHAIN if s != "BR2_USE_WCHAR"] + ["BR2_TOOLCHAIN_USES_GLIBC"], "BR2_SHARED_LIBS", False),
    "no-mmu": (TOOLCHAIN + ["BR2_TOOLCHAIN_USES_GLIBC", "!BR2_USE_MMU"], "BR2_SHARED_LIBS", None),
}
# What the installed scripts run comes from BusyBox, or from these packages without it.
RUNTIME = ["BR2_PACKAGE_COREUTILS"]
WITHOUT_BUSYBOX = ["BR2_PACKAGE_GREP", "BR2_PACKAGE_SED", "BR2_PACKAGE_GAWK", "BR2_PACKAGE_UTIL_LINUX_LOGGER"]
# The lighttpd options every offered case selects (the lighttpd that packaging.buildroot.lighttpd builds).
lighttpd_selected = None
SSL = ["BR2_PACKAGE_LIBOPENSSL", "BR2_PACKAGE_LIBRESSL"]

failures = 0
for name, (toolchain, libs, offered) in CASES.items():
  for busybox in (True, False):
    for ssl in SSL:
        case = f"{name}/{ssl[len('BR2_PACKAGE_'):].lower()}" + ("" if busybox else "/no-busybox")
        d = os.path.join(work, case.replace("/", "-"))
        os.makedirs(d, exist_ok=True)
        # Buildroot's toolchain symbols are set by the toolchain's own choice: here, selected
        # from one stand-in option, so that they hold before the package is evaluated.
        sel = "".join(f"\tselect {s}\n" for s in toolchain if not s.startswith("!"))
        top = os.path.join(d, "Config.in")
        with open(top, "w") as f:
            f.write('mainmenu "stand-in"\n' + STANDINS +
                    f'config TOOLCHAIN_CASE\n\tbool\n\tdefault y\n{sel}\n'
                    'menu "External options"\n'
                    'config BR2_EXTERNAL_TEMPCOMP_PATH\n\tstring\n'
                    f'\tdefault "{external}"\n'
                    f'source "{external}/Config.in"\n'
                    'endmenu\n')
        kconf = kconfiglib.Kconfig(top, warn_to_stderr=False)
        kconf.syms[libs].set_value(2)
        for s in toolchain:
            if s.startswith("!"):
                kconf.syms[s[1:]].set_value(0)
        kconf.syms["BR2_PACKAGE_OPENSSL"].set_value(2)
        kconf.syms[ssl].set_value(2)
        kconf.syms["BR2_PACKAGE_BUSYBOX"].set_value(2 if busybox else 0)
        pkg = kconf.syms["BR2_PACKAGE_TEMPCOMP"]
        pkg.set_value(2)
        problems = [f"{s.name} is used but defined nowhere (a misspelt symbol?)"
                    for s in kconf.syms.values() if not s.nodes and s is not kconf.modules]
        got = pkg.tri_value == 2
        if got != bool(offered):
            problems.append(f"BR2_PACKAGE_TEMPCOMP is {pkg.str_value}, expected "
                            f"{'y' if offered else 'n (not offered)'}")
        if got:
            for need in ["BR2_PACKAGE_LIGHTTPD", "BR2_PACKAGE_LIGHTTPD_OPENSSL",
                         "BR2_PACKAGE_LIGHTTPD_PCRE", "BR2_PACKAGE_PCRE2",
                         "BR2_HOST_CMAKE_AT_LEAST_3_25", ssl + "_BIN"] + RUNTIME + \
                        ([] if busybox else WITHOUT_BUSYBOX):
                if kconf.syms[need].tri_value != 2:
                    problems.append(f"{need} is not selected")
            on = {s.name for s in kconf.unique_defined_syms
                  if s.name.startswith("BR2_PACKAGE_LIGHTTPD_") and s.tri_value == 2}
            lighttpd_selected = on if lighttpd_selected is None else lighttpd_selected & on
        elif offered is False:
            # Not offered: the comment says why.
            shown = [n for n in kconf.node_iter() if n.item == kconfiglib.COMMENT and
                     "tempcomp needs" in n.prompt[0] and kconfiglib.expr_value(n.dep) == 2]
            if not shown:
                problems.append("no comment says why tempcomp is not offered")
        kconf.write_config(os.path.join(d, ".config"))   # evaluates every symbol
        problems += ["kconfig: " + w for w in kconf.warnings]
        if problems:
            failures += 1
            print(f"FAIL {case}:")
            for p in problems:
                print("  " + p)
        else:
            print(f"ok   {case}: tempcomp {'offered' if got else 'not offered'}, no warning")

with open(os.path.join(work, "lighttpd-selected"), "w") as f:
    f.write("".join(f"{s}=y\n" for s in sorted(lighttpd_selected or ())))
sys.exit(1 if failures else 0)
