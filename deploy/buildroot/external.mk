# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

include $(BR2_EXTERNAL_TEMPCOMP_PATH)/tempcomp.mk
