-- Wireshark dissector for Sarn frames between a process and its MDP.
--
--   tshark -X lua_script:/usr/share/sarn/sarn.lua -r capture.pcap
--   tshark -X lua_script:sarn.lua -o sarn.tcp_port:4000 -r capture.pcap -V
--
-- A frame is a 41-byte big-endian header followed by MsgLen body bytes.  For
-- Version 10 and 11 the body of most types starts with SenderModule and
-- ReceiverModule (task manager ids); a frame whose CommuFlag has bit 0x04
-- ends with an appendix of AppendixLen bytes.  Frames split across TCP
-- segments are reassembled, and a segment may hold several frames.

local sarn = Proto("sarn", "Sarn frame")

local HEADER_LEN = 41

local msg_types = {
  [1] = "MSG_BC_REQ", [2] = "MSG_BC_RSP", [3] = "MSG_REG_REQ", [5] = "MSG_MDP_NOTICE",
  [6] = "MSG_REQ", [7] = "MSG_RSP", [8] = "MSG_TIMER", [9] = "MSG_EXIT",
  [16] = "MSG_HEARTBEAT", [17] = "MSG_REREG_REQ", [18] = "MSG_COUNTER_REQ",
  [19] = "MSG_COUNTER_RSP", [20] = "MSG_TYPE_20", [21] = "MSG_SVRSTATE_REQ",
  [22] = "MSG_INTERNAL_REQ", [23] = "MSG_DUMP_REQ", [24] = "MSG_TYPE_24",
  [25] = "MSG_TYPE_25", [26] = "MSG_TYPE_26", [27] = "MSG_DISPFAIL_RSP",
  [29] = "MSG_MDP_QUERY", [255] = "MSG_MONITOR_STOP",
}

-- Command codes the runtime itself knows, whatever the message type.
local cmd_codes = {
  [3317] = "SARN_MDP_CMD_PROC_HANDLES", [3327] = "SARN_MDP_CMD_CONN_INFO",
  [0x3F02] = "SARN_GNL_TASK_CMD", [0xC001] = "SARN_CMD_PROC_IN",
  [0xC002] = "SARN_CMD_PROC_BTW", [0xABCD] = "SARN_MSGMON_STOP_CMD",
}

-- Command codes of a dump request (MsgType 23).
local dump_cmds = {
  [1] = "DumpInfo", [2] = "message-arrival dump", [3] = "DumpGlobalObj",
  [4] = "trace level 0", [5] = "undefined action", [11] = "trace level 1",
  [12] = "trace level 2", [13] = "trace level 3",
}

local error_codes = {
  [0] = "SARN_ERR_OK", [1] = "SARN_ERR_NO_WAIT", [2] = "SARN_ERR_TIMEOUT",
  [3] = "SARN_ERR_MDP_DISPFAIL", [4] = "SARN_ERR_DISPFAIL", [5] = "SARN_ERR_NOT_CONNECTED",
  [6] = "SARN_ERR_NOT_ADMIN",
}

-- Types whose body starts with SenderModule and ReceiverModule.
local with_modules = { [1] = true, [2] = true, [6] = true, [7] = true, [20] = true,
                       [24] = true, [25] = true, [26] = true, [27] = true }

local f = sarn.fields
f.Version = ProtoField.uint8("sarn.Version", "Version", base.DEC)
f.SenderProcIP = ProtoField.ipv4("sarn.SenderProcIP", "SenderProcIP")
f.SenderDeskID = ProtoField.uint16("sarn.SenderDeskID", "SenderDeskID", base.DEC)
f.ReceiverDeskID = ProtoField.uint16("sarn.ReceiverDeskID", "ReceiverDeskID", base.DEC)
f.SenderProcHandle = ProtoField.uint16("sarn.SenderProcHandle", "SenderProcHandle", base.DEC)
f.ReceiverProcHandle = ProtoField.uint16("sarn.ReceiverProcHandle", "ReceiverProcHandle", base.DEC)
f.SenderProcID = ProtoField.uint16("sarn.SenderProcID", "SenderProcID", base.DEC)
f.ReceiverProcID = ProtoField.uint16("sarn.ReceiverProcID", "ReceiverProcID", base.DEC)
f.CmdCode = ProtoField.uint32("sarn.CmdCode", "CmdCode", base.DEC)
f.CmdName = ProtoField.string("sarn.CmdName", "CmdCode name")
f.MsgType = ProtoField.uint8("sarn.MsgType", "MsgType", base.DEC, msg_types)
f.ErrCode = ProtoField.uint16("sarn.ErrCode", "ErrCode", base.DEC, error_codes)
f.CommuFlag = ProtoField.uint8("sarn.CommuFlag", "CommuFlag", base.HEX)
f.flag_appendix = ProtoField.bool("sarn.CommuFlag.appendix", "Appendix", 8, nil, 0x04)
f.flag_compressed = ProtoField.bool("sarn.CommuFlag.compressed", "Compressed payload", 8, nil, 0x08)
f.flag_operation = ProtoField.uint8("sarn.CommuFlag.operation", "Operation", base.DEC, nil, 0x10)
f.flag_mdp_trans = ProtoField.bool("sarn.CommuFlag.mdp_trans", "MDP transfer", 8, nil, 0x20)
f.flag_session = ProtoField.bool("sarn.CommuFlag.session_continues", "Session continues", 8, nil, 0x80)
f.SN = ProtoField.uint16("sarn.SN", "SN", base.DEC)
f.AppendixLen = ProtoField.uint16("sarn.AppendixLen", "AppendixLen", base.DEC)
f.Reserved = ProtoField.bytes("sarn.Reserved", "Reserved")
f.SenderCmdHandle = ProtoField.uint16("sarn.SenderCmdHandle", "SenderCmdHandle", base.DEC)
f.ReceiverCmdHandle = ProtoField.uint16("sarn.ReceiverCmdHandle", "ReceiverCmdHandle", base.DEC)
f.MsgLen = ProtoField.uint32("sarn.MsgLen", "MsgLen", base.DEC)
f.SenderModule = ProtoField.uint8("sarn.SenderModule", "SenderModule", base.DEC)
f.ReceiverModule = ProtoField.uint8("sarn.ReceiverModule", "ReceiverModule", base.DEC)
f.Payload = ProtoField.bytes("sarn.Payload", "Payload")
f.Appendix = ProtoField.bytes("sarn.Appendix", "Appendix")
f.AppendixCount = ProtoField.uint8("sarn.Appendix.count", "Entries", base.DEC)
f.AppendixType = ProtoField.uint8("sarn.Appendix.type", "Type", base.DEC, { [1] = "token" })
f.AppendixValueLen = ProtoField.uint8("sarn.Appendix.length", "Length", base.DEC)
f.AppendixValue = ProtoField.bytes("sarn.Appendix.value", "Value")
f.Token = ProtoField.string("sarn.Appendix.token", "Token")

local e_bad_appendix = ProtoExpert.new("sarn.appendix.bad", "Appendix does not parse",
                                       expert.group.MALFORMED, expert.severity.WARN)
sarn.experts = { e_bad_appendix }

sarn.prefs.tcp_port = Pref.uint("TCP port", 31095, "MDP port whose traffic is decoded")

local function cmd_name(msg_type, cmd)
  if msg_type == 23 then return dump_cmds[cmd] or "every dump, trace level toggled" end
  return cmd_codes[cmd]
end

-- The appendix: 0xEB, then for k = n down to 1 value_k, length_k, type_k,
-- then n and 0xED; entry 1 is nearest the end.
local function add_appendix(tvb, tree, first, len)
  local sub = tree:add(f.Appendix, tvb(first, len))
  local last = first + len - 1
  if len < 6 or tvb(first, 1):uint() ~= 0xEB or tvb(last, 1):uint() ~= 0xED then
    sub:add_proto_expert_info(e_bad_appendix)
    return
  end
  local n = tvb(last - 1, 1):uint()
  sub:add(f.AppendixCount, tvb(last - 1, 1))
  local at = last - 2 -- type byte of entry 1
  for k = 1, n do
    if at - 1 <= first then sub:add_proto_expert_info(e_bad_appendix) return end
    local vlen = tvb(at - 1, 1):uint()
    local vstart = at - 1 - vlen
    if vlen == 0 or vstart <= first then sub:add_proto_expert_info(e_bad_appendix) return end
    local entry = sub:add(tvb(vstart, vlen + 2), "Entry " .. k)
    entry:add(f.AppendixType, tvb(at, 1))
    entry:add(f.AppendixValueLen, tvb(at - 1, 1))
    if tvb(at, 1):uint() == 1 then
      entry:add(f.Token, tvb(vstart, vlen))
    else
      entry:add(f.AppendixValue, tvb(vstart, vlen))
    end
    at = vstart - 1
  end
end

local function frame_len(tvb, pinfo, offset)
  return HEADER_LEN + tvb(offset + 37, 4):uint()
end

local function dissect_frame(tvb, pinfo, tree)
  local version = tvb(0, 1):uint()
  local msg_type = tvb(21, 1):uint()
  local cmd = tvb(17, 4):uint()
  local flag = tvb(24, 1):uint()
  local msg_len = tvb(37, 4):uint()
  local app_len = tvb(27, 2):uint()
  local type_name = msg_types[msg_type] or ("MsgType " .. msg_type)
  local name = cmd_name(msg_type, cmd)

  local t = tree:add(sarn, tvb(0, HEADER_LEN + msg_len),
                     string.format("Sarn %s, CmdCode %d%s", type_name, cmd,
                                   name and (" (" .. name .. ")") or ""))
  t:add(f.Version, tvb(0, 1))
  t:add(f.SenderProcIP, tvb(1, 4))
  t:add(f.SenderDeskID, tvb(5, 2))
  t:add(f.ReceiverDeskID, tvb(7, 2))
  t:add(f.SenderProcHandle, tvb(9, 2))
  t:add(f.ReceiverProcHandle, tvb(11, 2))
  t:add(f.SenderProcID, tvb(13, 2))
  t:add(f.ReceiverProcID, tvb(15, 2))
  local c = t:add(f.CmdCode, tvb(17, 4))
  if name then
    c:append_text(" (" .. name .. ")")
    t:add(f.CmdName, tvb(17, 4), name)
  end
  t:add(f.MsgType, tvb(21, 1))
  t:add(f.ErrCode, tvb(22, 2))
  local flags = t:add(f.CommuFlag, tvb(24, 1))
  flags:add(f.flag_appendix, tvb(24, 1))
  flags:add(f.flag_compressed, tvb(24, 1))
  flags:add(f.flag_operation, tvb(24, 1))
  flags:add(f.flag_mdp_trans, tvb(24, 1))
  flags:add(f.flag_session, tvb(24, 1))
  t:add(f.SN, tvb(25, 2))
  t:add(f.AppendixLen, tvb(27, 2))
  t:add(f.Reserved, tvb(29, 4))
  t:add(f.SenderCmdHandle, tvb(33, 2))
  t:add(f.ReceiverCmdHandle, tvb(35, 2))
  t:add(f.MsgLen, tvb(37, 4))

  local body = HEADER_LEN
  local body_end = HEADER_LEN + msg_len
  local has_appendix = bit.band(flag, 0x04) ~= 0 and app_len > 0 and app_len <= msg_len
  if has_appendix then body_end = body_end - app_len end
  if version ~= 0 and with_modules[msg_type] and msg_len >= 2 then
    t:add(f.SenderModule, tvb(body, 1))
    t:add(f.ReceiverModule, tvb(body + 1, 1))
    body = body + 2
  end
  if body_end > body then t:add(f.Payload, tvb(body, body_end - body)) end
  if has_appendix then add_appendix(tvb, t, HEADER_LEN + msg_len - app_len, app_len) end

  pinfo.cols.protocol = "Sarn"
  local summary = string.format("%s CMD=%d SPID=%d RPID=%d", type_name, cmd,
                                tvb(13, 2):uint(), tvb(15, 2):uint())
  pinfo.cols.info:append((tostring(pinfo.cols.info) == "" and "" or " | ") .. summary)
  return HEADER_LEN + msg_len
end

function sarn.dissector(tvb, pinfo, tree)
  pinfo.cols.info:clear()
  dissect_tcp_pdus(tvb, tree, HEADER_LEN, frame_len, dissect_frame, true)
end

local tcp_port = DissectorTable.get("tcp.port")
local registered_port = sarn.prefs.tcp_port

function sarn.prefs_changed()
  if registered_port ~= sarn.prefs.tcp_port then
    tcp_port:remove(registered_port, sarn)
    registered_port = sarn.prefs.tcp_port
    tcp_port:add(registered_port, sarn)
  end
end

tcp_port:add(registered_port, sarn)
