package main

// The job-control records as the central server declares them, and test records that
// cover every kind of value the stream format carries.

type Lmq2AgentPolicy struct {
	Name      string `json:"name"`
	Version   uint16 `json:"version"`
	RuleGroup string `json:"rules"`
}

type Lmq2AgentJob struct {
	RunID         uint64          `json:"runId"`
	Instance      uint32          `json:"instance"`
	TierId        uint32          `json:"tierId"`
	PrimaryVolume string          `json:"primaryVolume"`
	Policy        Lmq2AgentPolicy `json:"policy"`
	PolicyType    uint8           `json:"isrecall"`
	ShadowVolume  string          `json:"shadowvolume"`
	Epoch         string          `json:"epoch"`
}

type RPCResp struct {
	Err              bool
	HttpErrorCode    string
	HttpOrigErr      error
	HttpErrorMessage string
	HttpRespCode     int
	JsonBytes        []byte
}

type StopInfo struct{ RunID uint64 }
type RunInfo struct {
	RunID    uint64
	Instance uint32
}
type CBVRemove struct{ Volume string }

type AgtGlobalInfo struct {
	Version           int
	Fdn               string
	AllowDataInSecure string
}
type AgtSpecInfo struct {
	Version             int
	Fdn                 string
	Id                  string
	GatewayServers      []string
	DataServers         []string
	AgentsIsEnabled     string
	AgtPort             string
	RcAgtPort           string
	ScanPort            string
	Throttleenabled     string
	Throttleduration    int
	Throttlefilelimit   int
	IsOfflineModeActive string
	LogLvl              string
}
type AgtKivInfo struct {
	Agi AgtGlobalInfo
	Asi AgtSpecInfo
}

type Kiv2AgentListVolumeRequestT struct {
	AgentName    string
	PXTPair      bool
	ToCheckMedia bool
	MediaVolPath string
}
type Kiv2AgentTierOperationReqT struct {
	Primary, Secondary, Suffix, ShadowVolume string
	IsDelete                                 bool
}
type ChunkInfoArr struct {
	ChunkID string
	Offset  int
	Hash    string
}
type FileStatusRequestT struct {
	FileId     string
	FilePath   []string
	VolumeName string
	Name       string
	Metadata   map[string]interface{}
	ChunkInfos []ChunkInfoArr
}
type PXTToKIVMigrationRequestT struct {
	PrimaryVolume, ShadowVolume, Epoch string
	RunID                              uint64
	TierID                             uint32
	PolicyID                           uint32
	Schedule                           string
}
type VolumeOfflineReq struct {
	Volume string
	Online bool
}
type PoolStateReq struct {
	Resname string
	Online  bool
}

// Test records.
type Inner struct {
	A int
	B string
}

type Holder struct {
	X int
	I interface{}
}

type AllKinds struct {
	I8      int8
	I16     int16
	I32     int32
	I64     int64
	U8      uint8
	U16     uint16
	U32     uint32
	U64     uint64
	F32     float32
	F64     float64
	Flag    bool
	Text    string
	Raw     []byte
	Names   []string
	Grid    [][]int64
	Triple  [3]int32
	Counts  map[string]int64
	ByNum   map[int32]string
	Nest    Inner
	Nests   []Inner
	Any     interface{}
	Anys    []interface{}
	Meta    map[string]interface{}
	Skipped int // absent on the C++ side
}

// A value that encodes itself.
type Stamp struct{ v uint32 }

func (s Stamp) MarshalBinary() ([]byte, error) {
	return []byte{byte(s.v >> 8), byte(s.v)}, nil
}
func (s *Stamp) UnmarshalBinary(b []byte) error {
	if len(b) == 2 {
		s.v = uint32(b[0])<<8 | uint32(b[1])
	}
	return nil
}

type WithOpaque struct {
	Name  string
	When  Stamp
	After int
}
