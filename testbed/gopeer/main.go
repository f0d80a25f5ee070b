// gopeer: Go's own encoding/gob and net/rpc, as the reference peer of the C++ codec and
// RPC transport in tests and benchmarks.
//
//	gopeer golden <case>        hex of <case> written by a fresh encoder
//	gopeer decode <case>        decodes hex from stdin as <case>'s type, compares with <case>
//	gopeer stream               every case and the differential values, on one encoder, to stdout
//	gopeer check-stream         decodes a stream from stdin that must equal what "stream" holds
//	gopeer rpc-server           serves the test service; prints its address; ends when stdin closes
//	gopeer rpc-client <addr>    calls a C++ server and checks every answer
//	gopeer bench                Go's benchmark of encode+decode of the typical records
package main

import (
	"bytes"
	"encoding/gob"
	"encoding/hex"
	"fmt"
	"io"
	"os"
	"reflect"
	"strings"
)

type namedCase struct {
	name  string
	value func() interface{}
}

func job() Lmq2AgentJob {
	return Lmq2AgentJob{RunID: 1 << 40, Instance: 3, TierId: 77, PrimaryVolume: "vol1",
		Policy:     Lmq2AgentPolicy{Name: "nightly", Version: 2, RuleGroup: `{"components":[]}`},
		PolicyType: 1, ShadowVolume: "", Epoch: "e-9"}
}

func cases() []namedCase {
	return []namedCase{
		{"report_ab", func() interface{} { return map[string]string{"a": "b"} }},
		{"report_empty", func() interface{} { return map[string]string{} }},
		{"report_127", func() interface{} { return map[string]string{"k": strings.Repeat("p", 127)} }},
		{"report_128", func() interface{} { return map[string]string{strings.Repeat("k", 128): "v"} }},
		{"report_200", func() interface{} { return map[string]string{"f": "/" + strings.Repeat("d", 198) + "/"} }},
		{"bool", func() interface{} { return true }},
		{"int", func() interface{} { return int64(-129) }},
		{"uint", func() interface{} { return uint64(1<<63 + 5) }},
		{"float", func() interface{} { return float64(3.25) }},
		{"string", func() interface{} { return "h\u00e9llo" }},
		{"bytes", func() interface{} { return []byte{0, 1, 255} }},
		{"strings", func() interface{} { return []string{"a", "", "c"} }},
		{"grid", func() interface{} { return [][]string{{"x"}, {}, {"y", "z"}} }},
		{"triple", func() interface{} { return [3]int32{1, -2, 3} }},
		{"job", func() interface{} { return job() }},
		{"resp_zero", func() interface{} { return RPCResp{} }},
		{"resp_json", func() interface{} {
			return RPCResp{HttpRespCode: 200, JsonBytes: []byte(`{"runId":5,"status":"running"}`)}
		}},
		{"resp_fixed16", func() interface{} {
			return RPCResp{Err: true, HttpErrorCode: "ErrQmvAgentIncorrectJobData",
				HttpErrorMessage: "Job already running on agent.", HttpRespCode: 400}
		}},
		{"stopinfo", func() interface{} { return StopInfo{RunID: 42} }},
		{"runinfo", func() interface{} { return RunInfo{RunID: 42, Instance: 7} }},
		{"cbvremove", func() interface{} { return CBVRemove{Volume: "vol2"} }},
		{"agtkivinfo", func() interface{} {
			return AgtKivInfo{Agi: AgtGlobalInfo{Version: 1, AllowDataInSecure: "no"},
				Asi: AgtSpecInfo{Version: 1, GatewayServers: []string{"gw1:443"}, AgtPort: "65300",
					Throttleduration: -1, LogLvl: "Debug"}}
		}},
		{"chunks", func() interface{} {
			return []ChunkInfoArr{{ChunkID: "c1", Offset: 0, Hash: "h1"}, {ChunkID: "c2", Offset: 4194304}}
		}},
		{"iface_string", func() interface{} { return Holder{X: 1, I: "x"} }},
		{"iface_inner", func() interface{} { return Holder{X: 2, I: Inner{A: 3, B: "z"}} }},
		{"iface_map", func() interface{} {
			return Holder{I: map[string]interface{}{"k": map[string]interface{}{"n": true}}}
		}},
		{"iface_nil", func() interface{} { return Holder{X: 5} }},
		{"opaque", func() interface{} { return WithOpaque{Name: "n", When: Stamp{v: 0x1234}, After: 9} }},
		{"empty_struct", func() interface{} { return struct{}{} }},
	}
}

// Values that only the differential test uses (maps with several entries are written in
// no fixed order).
func diffValues() []interface{} {
	return []interface{}{
		map[string]string{"f1": "/a/b/", "f2": "/c/", "f3": ""},
		FileStatusRequestT{FileId: "F1", FilePath: []string{"/p/q"}, VolumeName: "vol1", Name: "q",
			Metadata: map[string]interface{}{"size": 12.5, "owner": "root", "dirty": true,
				"xattrs": map[string]interface{}{"a": "b", "n": float64(3)}},
			ChunkInfos: []ChunkInfoArr{{"c1", 0, "h"}, {"c2", 4 << 20, "g"}}},
		AllKinds{I8: -8, I16: -1600, I32: 1 << 30, I64: -1 << 62, U8: 200, U16: 65535, U32: 1 << 31, U64: 1<<64 - 1,
			F32: 1.5, F64: -2.25e300, Flag: true, Text: "t\x00x", Raw: []byte("raw"), Names: []string{"a", "b"},
			Grid: [][]int64{{1, 2}, {3}}, Triple: [3]int32{0, 0, 9},
			Counts: map[string]int64{"x": 1, "y": -1}, ByNum: map[int32]string{-1: "m", 5: "p"},
			Nest: Inner{A: 1}, Nests: []Inner{{A: 2, B: "b"}, {}},
			Any: complex(1.5, -2), Anys: []interface{}{"s", 2.5, Inner{A: 4}, int(7), []byte{9}},
			Meta:    map[string]interface{}{"i": int64(-5), "u": uint32(6), "l": []interface{}{"x"}},
			Skipped: 99},
		PXTToKIVMigrationRequestT{PrimaryVolume: "p", ShadowVolume: "/mnt/s", Epoch: "e", RunID: 9, TierID: 8,
			PolicyID: 7, Schedule: "now"},
		Kiv2AgentListVolumeRequestT{AgentName: "a", PXTPair: true, MediaVolPath: "/m"},
		Kiv2AgentTierOperationReqT{Primary: "p", Secondary: "s", IsDelete: true},
		VolumeOfflineReq{Volume: "v", Online: true},
		PoolStateReq{Resname: "r"},
	}
}

func init() {
	gob.Register(map[string]interface{}{})
	gob.Register([]interface{}{})
	gob.Register(Inner{})
}

func findCase(name string) namedCase {
	for _, c := range cases() {
		if c.name == name {
			return c
		}
	}
	fail("no case %q", name)
	return namedCase{}
}

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "gopeer: "+format+"\n", args...)
	os.Exit(1)
}

// All values of the stream, in order.
func streamValues() []interface{} {
	var all []interface{}
	for _, c := range cases() {
		all = append(all, c.value())
	}
	return append(all, diffValues()...)
}

// decodeInto decodes the next value as v's type and returns it.
func decodeInto(dec *gob.Decoder, v interface{}) (interface{}, error) {
	p := reflect.New(reflect.TypeOf(v))
	err := dec.DecodeValue(p)
	return p.Elem().Interface(), err
}

func main() {
	if len(os.Args) < 2 {
		fail("usage: gopeer golden|decode|stream|check-stream|rpc-server|rpc-client|bench")
	}
	switch os.Args[1] {
	case "golden":
		var b bytes.Buffer
		if err := gob.NewEncoder(&b).Encode(findCase(os.Args[2]).value()); err != nil {
			fail("%v", err)
		}
		fmt.Println(hex.EncodeToString(b.Bytes()))
	case "golden-id":
		// The report map after the process has granted ids up to 79 to other types.
		burn := gob.NewEncoder(io.Discard)
		for _, v := range []interface{}{Inner{}, Holder{}, job(), RPCResp{}, StopInfo{}, RunInfo{}, CBVRemove{},
			AgtKivInfo{}, Kiv2AgentListVolumeRequestT{}} {
			burn.Encode(v)
		}
		var b bytes.Buffer
		gob.NewEncoder(&b).Encode(map[string]string{"a": "b"})
		fmt.Println(hex.EncodeToString(b.Bytes()))
	case "decode":
		c := findCase(os.Args[2])
		in, _ := io.ReadAll(os.Stdin)
		raw, err := hex.DecodeString(strings.TrimSpace(string(in)))
		if err != nil {
			fail("bad hex: %v", err)
		}
		// Compare with Go's own round trip, so that nil and empty read alike.
		var ref bytes.Buffer
		gob.NewEncoder(&ref).Encode(c.value())
		want, err := decodeInto(gob.NewDecoder(&ref), c.value())
		if err != nil {
			fail("reference: %v", err)
		}
		got, err := decodeInto(gob.NewDecoder(bytes.NewReader(raw)), c.value())
		if err != nil {
			fail("decode %s: %v", c.name, err)
		}
		if !reflect.DeepEqual(got, want) {
			fail("%s: got %#v, want %#v", c.name, got, want)
		}
		fmt.Println("ok")
	case "stream":
		enc := gob.NewEncoder(os.Stdout)
		for _, v := range streamValues() {
			if err := enc.Encode(v); err != nil {
				fail("%v", err)
			}
		}
	case "check-stream":
		in, _ := io.ReadAll(os.Stdin)
		var ref bytes.Buffer
		refEnc := gob.NewEncoder(&ref)
		for _, v := range streamValues() {
			refEnc.Encode(v)
		}
		refDec := gob.NewDecoder(&ref)
		dec := gob.NewDecoder(bytes.NewReader(in))
		for i, v := range streamValues() {
			want, err := decodeInto(refDec, v)
			if err != nil {
				fail("reference %d: %v", i, err)
			}
			got, err := decodeInto(dec, v)
			if err != nil {
				fail("value %d (%T): %v", i, v, err)
			}
			if a, ok := want.(AllKinds); ok {
				a.Skipped = 0 // the C++ record has no such field, so it cannot come back
				want = a
			}
			if !reflect.DeepEqual(got, want) {
				fail("value %d (%T): got %#v, want %#v", i, v, got, want)
			}
		}
		fmt.Println("ok")
	case "rpc-server":
		rpcServer()
	case "rpc-client":
		rpcClient(os.Args[2])
	case "rpc-stop":
		rpcStop(os.Args[2])
	case "bench":
		bench()
	default:
		fail("unknown mode %q", os.Args[1])
	}
}
