-- Version 2: the `user` and `session` tables in utf8mb4, so that a wiki name with
-- characters beyond the Basic Multilingual Plane ("Ann😀") can be stored; utf8 (utf8mb3)
-- refuses them with "Incorrect string value".
--
-- Every row is kept: utf8mb4 holds every utf8mb3 text unchanged, and the binary
-- collations order and compare the same bytes as before, so no key can collide. Applying
-- the file again changes nothing. A program of version 1 goes on working against these
-- tables: its utf8 connections read and write every name they could before.
ALTER TABLE `user`
  DEFAULT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
  MODIFY `id` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  MODIFY `role` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL DEFAULT 'member';

ALTER TABLE `session`
  DEFAULT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
  MODIFY `user` VARCHAR(320) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL;
