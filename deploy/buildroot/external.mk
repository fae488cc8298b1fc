include $(BR2_EXTERNAL_TEMPCOMP_PATH)/tempcomp.mk
